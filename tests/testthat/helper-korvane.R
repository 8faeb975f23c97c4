# Shared test helpers: calling entry points, and the compiled shim that reads
# the library's exported data.

kv_call <- function(name, ...) .Call(name, ..., PACKAGE = "korvane")

korvane_dll_path <- function() {
  dll <- getLoadedDLLs()[["korvane"]]
  if (is.null(dll)) stop("korvane is not loaded")
  normalizePath(dll[["path"]])
}

# Compiled once per process into a temporary folder.
shim_path <- local({
  built <- NULL
  function() {
    if (!is.null(built)) return(built)
    source_file <- getOption("korvane.shim_source", test_path("shim", "korvane_shim.c"))
    out_dir <- tempfile("korvane-shim-")
    dir.create(out_dir)
    file.copy(source_file, out_dir)
    so <- file.path(out_dir, paste0("korvane_shim", .Platform$dynlib.ext))
    r <- file.path(R.home("bin"), "R")
    log <- system2(r, c("CMD", "SHLIB", "-o", shQuote(so), shQuote(file.path(out_dir, "korvane_shim.c"))),
                   stdout = TRUE, stderr = TRUE)
    if (!file.exists(so)) stop("could not build the test shim:\n", paste(log, collapse = "\n"))
    dyn.load(so)
    built <<- so
    so
  }
})

shim <- function(name, ...) {
  shim_path()
  .Call(name, korvane_dll_path(), ..., PACKAGE = "korvane_shim")
}

shim_sizes <- function() shim("shim_sizes")
shim_sizes_set <- function() shim("shim_sizes_set")
shim_typename <- function() shim("shim_typename")
grow_vector <- function(x, newlen) shim("shim_grow_vector", x, as.integer(newlen))
# Element-wise: does x[k] hold the very same cached string object as y[k]?
same_string_objects <- function(x, y) shim("shim_same_strings", x, y)

# The scratch slot (TRUELENGTH) of each string of x, as doubles.
scratch_slots <- function(x) shim("shim_scratch_slots", x)
set_scratch_slots <- function(x, values) invisible(shim("shim_set_scratch_slots", x, as.double(values)))

# Runs fn with the strings' slots holding `values`, and puts the slots back
# afterwards whatever happens.
with_scratch_slots <- function(strings, values, fn) {
  before <- scratch_slots(strings)
  set_scratch_slots(strings, values)
  on.exit(set_scratch_slots(strings, before))
  fn()
}

# Runs fn in a fresh R process that has korvane installed where this one does.
# The child can source this file and use the shim too.
in_fresh_r <- function(fn, args = list()) {
  helper <- normalizePath(test_path("helper-korvane.R"))
  shim_source <- normalizePath(test_path("shim", "korvane_shim.c"))
  # fn is re-homed in the child's global environment so that it sees the
  # child's own helpers, not the parent's serialised state.
  wrapped <- function(fn, args, helper, shim_source) {
    options(korvane.shim_source = shim_source)
    sys.source(helper, envir = globalenv())
    environment(fn) <- globalenv()
    do.call(fn, args)
  }
  callr::r(wrapped, args = list(fn = fn, args = args, helper = helper, shim_source = shim_source),
           libpath = .libPaths(), show = FALSE)
}

# Builds a differential fuzz target of tools/fuzz as a standalone program
# (sanitized where the compiler can) and runs `runs` generated inputs through
# it; skips where the tree or a compiler is missing.
run_fuzz_target <- function(target, runs) {
  source_file <- test_path("..", "..", "tools", "fuzz", paste0(target, "_parser_fuzz.cpp"))
  skip_if_not(file.exists(source_file), "the fuzz target is not in this tree")
  cxx <- strsplit(trimws(system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX17"),
                                 stdout = TRUE)), " ")[[1]]
  skip_if(!nzchar(cxx[1]), "no C++17 compiler")
  program <- tempfile(paste0(target, "-fuzz-"))
  on.exit(unlink(program))
  build <- function(flags) {
    arguments <- c(cxx[-1], "-std=c++17", "-O1", flags,
                   sprintf("-D%s_FUZZ_STANDALONE", toupper(target)),
                   shQuote(source_file), "-o", shQuote(program))
    suppressWarnings(system2(cxx[1], arguments, stdout = TRUE, stderr = TRUE))
    file.exists(program)
  }
  sanitized <- build(c("-fsanitize=address,undefined", "-fno-sanitize-recover=undefined"))
  if (!sanitized) skip_if_not(build(character()), "the fuzz target does not compile here")
  output <- suppressWarnings(system2(program, c(as.character(runs), "7"), stdout = TRUE,
                                     stderr = TRUE))
  expect_identical(attr(output, "status"), NULL, info = paste(output, collapse = "\n"))
  expect_identical(tail(output, 1), sprintf("%d inputs agree", runs))
}

# The locale runs and R CMD check repeat the suite for what a locale or the
# package's build can change. The long random sweeps compare korvane with
# itself or with base R's locale-free answers, so there they run a sample
# of their cases (KORVANE_SHORT_SWEEPS, which those runs set); the main and
# sanitizer runs take them whole.
sweep_size <- function(full, short) if (nzchar(Sys.getenv("KORVANE_SHORT_SWEEPS"))) short else full
