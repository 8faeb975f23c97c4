# The thread setting: the most threads one call may use. It is applied when
# the library loads (option korvane.threads, else KORVANE_THREADS, else the
# default) and changed by korvane_threads(). Within that limit each loop takes
# fewer threads for small inputs and for cores other processes are using.

# Cores are rarely worth more than this many threads for the library's loops,
# which are bound by memory bandwidth well before.
max_default_threads <- 32L

korvane_threads <- function(n) {
  if (missing(n)) return(thread_info()[["limit"]])
  count <- if (is.character(n)) NA_integer_ else thread_count(n)
  if (is.na(count))
    fail("`n` must be one whole number of threads, or 0 for the default; not %s",
         describe_setting(n))
  invisible(set_thread_limit(count))
}

# The limit passed to the engine: the count itself, or the default for 0,
# held to OMP_THREAD_LIMIT as it is now (the OpenMP runtime reads the
# variable only when R starts, so one set from within R would bound the
# default but not an explicit count).
set_thread_limit <- function(count) {
  if (count == 0L) count <- default_threads()
  ceiling <- omp_count("OMP_THREAD_LIMIT")
  if (!is.na(ceiling)) count <- min(count, ceiling)
  .Call("setthreads", as.integer(min(count, .Machine$integer.max)), PACKAGE = "korvane")
}

thread_info <- function() {
  info <- .Call("threadsinfo", NULL, PACKAGE = "korvane")
  structure(as.list(as.integer(info)), names = names(info))
}

# One non-negative whole number (given as a number or as text, the way options
# and environment variables come), or NA.
thread_count <- function(x) {
  if (is.character(x) && length(x) == 1L && !is.na(x))
    x <- suppressWarnings(as.numeric(trimws(x)))
  if (!is.numeric(x) || is.factor(x) || length(x) != 1L || is.na(x) ||
      x < 0 || x != trunc(x))
    return(NA_integer_)
  as.integer(min(x, .Machine$integer.max))
}

describe_setting <- function(x) {
  if (is.character(x) && length(x) == 1L) sprintf("\"%s\"", x)
  else if (is.numeric(x) && length(x) == 1L) format(x)
  else sprintf("%s of length %.0f", describe_class_or_type(x), length(x))
}

# The first whole number of an OpenMP count variable ("4" or "4,2"), or NA.
omp_count <- function(var) {
  value <- Sys.getenv(var)
  if (!nzchar(value)) return(NA_integer_)
  count <- thread_count(strsplit(value, ",", fixed = TRUE)[[1L]][1L])
  if (is.na(count) || count == 0L) NA_integer_ else count
}

# The cores this process may run on, held to what OpenMP's variables and R's
# check allow (R CMD check sets _R_CHECK_LIMIT_CORES_ and allows two), and to
# the cap above.
default_threads <- function() {
  counts <- c(thread_info()[["cores"]], omp_count("OMP_NUM_THREADS"),
              omp_count("OMP_THREAD_LIMIT"), max_default_threads)
  check <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  if (nzchar(check) && !identical(tolower(check), "false")) counts <- c(counts, 2L)
  max(1L, min(counts, na.rm = TRUE))
}

# The setting a session starts with. A bad value must not stop the library
# from loading: it is named in a warning and the default is used.
apply_thread_setting <- function() {
  option <- getOption("korvane.threads")
  variable <- Sys.getenv("KORVANE_THREADS")
  source <- if (!is.null(option)) "option korvane.threads"
            else if (nzchar(variable)) "environment variable KORVANE_THREADS"
  given <- if (!is.null(option)) option else variable
  count <- if (is.null(source)) 0L else thread_count(given)
  if (is.na(count)) {
    # A text or number reads as "name = value"; anything else is described.
    shown <- if ((is.character(given) || is.numeric(given)) && !is.object(given) &&
                 length(given) == 1L) paste("=", describe_setting(given))
             else sprintf("(%s)", describe_setting(given))
    warning(sprintf("korvane: ignoring %s %s: it must be one whole number of threads, or 0 for the default",
                    source, shown), call. = FALSE)
    count <- 0L
  }
  set_thread_limit(count)
}

# Whether this process is a child that parallel forked (mclapply,
# mcparallel, a fork cluster). The engine learns of forks made after it was
# loaded by itself; a child that loads the library for the first time needs
# telling, since the parent may have run OpenMP teams through another package
# and a team started in the child then waits for threads that were not forked.
forked_by_parallel <- function() {
  if (!isNamespaceLoaded("parallel")) return(FALSE)
  is_child <- get0("isChild", envir = asNamespace("parallel"), inherits = FALSE)
  is.function(is_child) && isTRUE(tryCatch(is_child(), error = function(e) FALSE))
}

.onLoad <- function(libname, pkgname) {
  if (forked_by_parallel()) .Call("forkedchild", TRUE, PACKAGE = "korvane")
  apply_thread_setting()
  invisible()
}

# The native library goes with the namespace, so that loading the package
# again (from another library, after an update) binds the R code to its own
# native code and not to a copy left registered under the same name.
.onUnload <- function(libpath) {
  library.dynam.unload("korvane", libpath)
}
