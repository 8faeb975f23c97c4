# Child-process harness for the reliability gate.
#
# A batch of cases (unevaluated expressions) runs in one fresh R process; each
# case gets its own environment, rebuilt from a setup expression, and must end
# in a normal return or a clean R error with a message. A crash, an abort or a
# sanitizer report kills the child: the batch is then rerun one case per child
# to name the culprit. The same machinery runs every case twice, normally and
# under gctorture(TRUE), to compare the two results.
#
# Under valgrind (KORVANE_HOSTILE_INPROCESS=1) the batch runs in this process
# instead, so that valgrind sees every case.

# Collects named, unevaluated cases: hostile_cases("NULL table" = f(NULL), ...)
hostile_cases <- function(...) {
  cases <- as.list(substitute(list(...)))[-1]
  if (is.null(names(cases)) || !all(nzchar(names(cases))))
    stop("every hostile case needs a name")
  cases
}

# A caller of an entry point whose arguments default to `defaults`; named
# arguments replace single defaults (NULL included), so a case states only
# what it breaks.
entry_caller <- function(entry, defaults) {
  force(entry)
  force(defaults)
  function(...) {
    replaced <- list(...)
    for (name in names(replaced)) defaults[name] <- replaced[name]
    do.call(kv_call, c(list(entry), unname(defaults)), quote = TRUE)
  }
}

hostile_in_process <- function() nzchar(Sys.getenv("KORVANE_HOSTILE_INPROCESS"))

# Runs fn in a fresh R that has this file's helpers and the package, for the
# tests that stop calls part way; skipped where no child can be interrupted.
in_interruptible_child <- function(fn) {
  skip_if(hostile_in_process(), "interrupts need child processes")
  skip_if(nzchar(Sys.getenv("KORVANE_SKIP_INTERRUPTS")), "interrupted calls switched off here")
  in_fresh_r(function(helper, fn) {
    sys.source(helper, envir = globalenv())
    library(korvane)
    environment(fn) <- globalenv()
    fn()
  }, args = list(helper = normalizePath(test_path("helper-hostile.R")), fn = fn))
}

# Runs in the child (or in process): one outcome per case.
hostile_batch <- function(cases, setup, torture, parent = globalenv()) {
  if (!"korvane" %in% loadedNamespaces()) library(korvane)
  # Names whose strings the cases also use as data: a scratch slot left dirty
  # breaks the hashed lookup of the symbol that shares its string.
  probe_names <- c("c", "list", "levels", "sort", "names", "x", "y", "a", "s", "u", "tbl")
  probe <- new.env(hash = TRUE)
  for (name in probe_names) assign(name, name, envir = probe)
  lookups_intact <- function() {
    all(vapply(probe_names, function(name)
      identical(get0(name, envir = probe, inherits = FALSE), name), NA)) &&
      is.function(get0("list", envir = baseenv()))
  }
  run_case <- function(expr, env) {
    warnings <- character()
    outcome <- tryCatch(
      withCallingHandlers({
        value <- eval(expr, env)
        list(kind = "return", value = value)
      }, warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        # Under options(warn = 2) the warning must become the error it is.
        if (getOption("warn") < 2) invokeRestart("muffleWarning")
      }),
      error = function(e) list(kind = "error", message = conditionMessage(e)))
    outcome$warnings <- warnings
    outcome
  }
  # Markers in the child's stderr tell which case a report belongs to.
  marked <- !nzchar(Sys.getenv("KORVANE_HOSTILE_INPROCESS"))
  # Compiling closures on first use would run thousands of collections.
  if (torture) jit_level <- compiler::enableJIT(0)
  outcomes <- vector("list", length(cases))
  names(outcomes) <- names(cases)
  for (k in seq_along(cases)) {
    if (marked) message("@@case ", names(cases)[[k]])
    env <- new.env(parent = parent)
    if (!is.null(setup)) eval(setup, env)
    saved <- options(warn = 0)
    if (torture) {
      normal <- run_case(cases[[k]], env)
      env <- new.env(parent = parent)
      if (!is.null(setup)) eval(setup, env)
      gctorture(TRUE)
      tortured <- run_case(cases[[k]], env)
      gctorture(FALSE)
      outcome <- list(kind = normal$kind, message = normal$message,
                      same = identical(normal, tortured),
                      tortured_kind = tortured$kind,
                      tortured_message = tortured$message)
    } else {
      outcome <- run_case(cases[[k]], env)
      outcome$value <- NULL
    }
    options(saved)
    invisible(gc())
    outcome$lookups_intact <- lookups_intact()
    outcomes[[k]] <- outcome
  }
  if (torture) compiler::enableJIT(jit_level)
  if (marked) message("@@done")
  outcomes
}

# One child process for the cases; returns the outcomes, or a crash record
# with the child's stderr.
run_hostile_child <- function(cases, setup, torture, timeout) {
  helpers <- normalizePath(test_path(c("helper-korvane.R", "helper-hostile.R")))
  shim_source <- normalizePath(test_path("shim", "korvane_shim.c"))
  err_file <- tempfile("hostile-stderr-")
  out_file <- tempfile("hostile-stdout-")
  on.exit(unlink(c(err_file, out_file)))
  # The child sources these helpers and runs its own hostile_batch.
  child <- function(cases, setup, torture, helpers, shim_source) {
    options(korvane.shim_source = shim_source)
    for (helper in helpers) sys.source(helper, envir = globalenv())
    hostile_batch(cases, setup, torture)
  }
  result <- tryCatch(
    list(outcomes = callr::r(child,
      args = list(cases = cases, setup = setup,
                  torture = torture, helpers = helpers, shim_source = shim_source),
      libpath = .libPaths(), stdout = out_file, stderr = err_file,
      timeout = timeout)),
    error = function(e) list(crash = if (inherits(e, "callr_timeout_error"))
      sprintf("timed out after %d s", timeout) else "the child process died"))
  result$stderr <- if (file.exists(err_file)) readLines(err_file, warn = FALSE) else character()
  result
}

# Lines that mean memory damage whatever the outcome of the case.
sanitizer_lines <- function(lines) {
  grep("ERROR: AddressSanitizer|runtime error:|SUMMARY: .*Sanitizer|stack imbalance",
       lines, value = TRUE)
}

# Splits the child's stderr at the case markers.
stderr_of_case <- function(lines, name) {
  starts <- grep("^@@", lines)
  at <- which(lines == paste("@@case", name))
  if (!length(at)) return(character())
  ends <- c(starts[starts > at[1]], length(lines) + 1)[1]
  if (ends - 1 <= at[1]) return(character())
  lines[(at[1] + 1):(ends - 1)]
}

crash_report <- function(result) {
  tail_lines <- tail(grep("^@@", result$stderr, value = TRUE, invert = TRUE), 15)
  paste(c(result$crash, sanitizer_lines(result$stderr), tail_lines), collapse = "\n")
}

not_built <- function(outcomes) {
  any(vapply(outcomes, function(o) identical(o$kind, "error") &&
               grepl("is not built yet", o$message), NA))
}

run_hostile <- function(cases, setup, torture, timeout, parent) {
  if (hostile_in_process())
    return(lapply(hostile_batch(cases, setup, torture, parent), function(o) {
      o$stderr <- character()
      o
    }))
  batch <- run_hostile_child(cases, setup, torture, timeout)
  if (is.null(batch$crash)) {
    return(Map(function(o, name) {
      o$stderr <- stderr_of_case(batch$stderr, name)
      o
    }, batch$outcomes, names(cases)))
  }
  # Name the culprit: one child per case.
  started <- sub("^@@case ", "", tail(grep("^@@case ", batch$stderr, value = TRUE), 1))
  outcomes <- lapply(names(cases), function(name) {
    single <- run_hostile_child(cases[name], setup, torture, timeout)
    if (!is.null(single$crash))
      return(list(kind = "crash", message = crash_report(single)))
    o <- single$outcomes[[1]]
    o$stderr <- single$stderr
    o
  })
  names(outcomes) <- names(cases)
  if (!any(vapply(outcomes, function(o) o$kind == "crash", NA))) {
    # Only the batch dies: damage done by one case shows in a later one.
    outcomes[[1]] <- list(kind = "crash", message = paste0(
      "the batch crashed (last case started: '", started,
      "') but no case crashes alone:\n", crash_report(batch)))
  }
  outcomes
}

describe_outcome <- function(o) {
  if (identical(o$kind, "error")) paste("error:", o$message)
  else if (identical(o$kind, "crash")) paste("CRASH:", o$message)
  else "normal return"
}

# Every case must return normally or raise a clean R error with a message.
expect_survives <- function(entry, cases, setup = NULL, timeout = 120) {
  outcomes <- run_hostile(cases, setup, torture = FALSE, timeout,
                          parent = parent.frame())
  if (not_built(outcomes)) skip(paste(entry, "is not built yet"))
  for (name in names(outcomes)) {
    o <- outcomes[[name]]
    damage <- sanitizer_lines(o$stderr)
    clean <- o$kind == "return" ||
      (o$kind == "error" && is.character(o$message) && any(nzchar(trimws(o$message))))
    ok <- clean && !length(damage) && isTRUE(o$lookups_intact)
    expect(ok, sprintf("%s / %s: %s%s%s", entry, name, describe_outcome(o),
                       if (length(damage)) paste0("\n", paste(damage, collapse = "\n")) else "",
                       if (clean && !isTRUE(o$lookups_intact)) "; symbol lookups broken afterwards" else ""))
  }
  invisible(outcomes)
}

# Every case must give the identical outcome (value or error) under
# gctorture(TRUE) as in a normal run.
expect_same_under_gctorture <- function(entry, cases, setup = NULL, timeout = 300) {
  outcomes <- run_hostile(cases, setup, torture = TRUE, timeout,
                          parent = parent.frame())
  if (not_built(outcomes)) skip(paste(entry, "is not built yet"))
  for (name in names(outcomes)) {
    o <- outcomes[[name]]
    if (identical(o$kind, "crash")) {
      expect(FALSE, sprintf("%s / %s under gctorture: %s", entry, name, describe_outcome(o)))
      next
    }
    expect(identical(o$kind, "return"),
           sprintf("%s / %s: the main path should return, got %s", entry, name, describe_outcome(o)))
    expect(isTRUE(o$same) && !length(sanitizer_lines(o$stderr)),
           sprintf("%s / %s: gctorture changed the outcome: normal %s, tortured %s%s", entry, name,
                   describe_outcome(o),
                   describe_outcome(list(kind = o$tortured_kind, message = o$tortured_message)),
                   paste(c("", sanitizer_lines(o$stderr)), collapse = "\n")))
  }
  invisible(outcomes)
}

# Fixtures of the gate: setup expressions run in each case's environment,
# so that every case starts from fresh inputs (several entry points change
# their arguments in place).
gate_fixtures <- list()

gate_fixtures$dogroups <- quote({
  n <- 100L
  kv <- list(x = seq_len(n) + 0L, y = as.numeric(seq_len(n)), s = rep(c("c", "list"), n / 2))
  env <- new.env()
  env$.SD <- list(x = kv$x[1:25] + 0L, y = kv$y[1:25] + 0)
  env$.BY <- list(g = 1L)
  env$.N <- 25L
  dg <- entry_caller("dogroups", list(
    kv = kv, kvcols = c(1L, 2L), order = integer(0), starts = c(1L, 26L, 51L, 76L),
    lens = rep(25L, 4), jexpr = quote(list(sum(x), mean(y))), env = env,
    jval = list(sum(1:25), mean(1:25)), allocrows = 4L, byval = list(g = 1:4 + 0L),
    i = list(), inheritcols = integer(0), inheritvals = list(),
    unmatchedna = FALSE, verbose = FALSE))
})

gate_fixtures$assign <- quote({
  tbl <- list(a = 1:100 + 0L, b = as.numeric(1:100), f = factor(rep(c("u", "list"), 50)),
              s = rep(c("x", "y"), 50))
  as <- entry_caller("assign", list(
    kv = tbl, rownums = integer(0), cols = 1L, newcolnames = character(0), rhs = 0L,
    dropkey = FALSE, varsym = NULL, rho = environment(), revcolorder = 1L))
})

gate_fixtures$binarysearch <- quote({
  set.seed(3)
  x <- list(k = sort(sample(1:50, 100, TRUE)), k2 = 1:100 + 0L)
  i <- list(k = sample(c(1:60, NA), 100, TRUE), k2 = 1:100 + 0L)
  bs <- entry_caller("binarysearch", list(
    i = i, x = x, icols = 0L, xcols = 0L, iordered = FALSE, rollforward = FALSE,
    rollwithin = FALSE, firstrow = integer(100), lastrow = integer(100)))
})

gate_fixtures$match <- quote({
  set.seed(5)
  probes <- c(sample(1:120, 99, TRUE), NA)
  sorted <- sort(sample(1:100, 100, TRUE))
  words <- c(sample(c(letters, "list", "c"), 99, TRUE), NA)
  sorted_words <- sort(unique(c(letters, "list")))
  im <- entry_caller("sortedintegermatch", list(ans = integer(100), probes = probes,
                                                sortedvec = sorted, nomatch = 0L))
  sm <- entry_caller("sortedstringmatch", list(ans = integer(100), probes = words,
                                               sortedvec = sorted_words, nomatch = NA_integer_))
})

gate_fixtures$ordering <- quote({
  set.seed(7)
  tbl <- list(a = sample(1:100), b = as.numeric(1:100), s = rep(c("c", "list"), 50),
              l = as.list(1:100), f = factor(rep(c("u", "v"), 50)))
  ro <- entry_caller("reorder", list(kv = tbl, order = 100:1 + 0L))
  dl <- entry_caller("duplist", list(keycols = list(a = rep(1:50, each = 2)),
                                     runstarts = integer(100), runcount = integer(1), order = -1L))
  cco <- entry_caller("countingcharacterorder", list(
    x = sample(c(letters, "list", "c", NA), 100, TRUE), charlevels = c(NA, sort(c(letters, "list")))))
})

gate_fixtures$readfile <- quote({
  pairs_file <- function(lines) {
    path <- tempfile(fileext = ".csv")
    writeLines(lines, path)
    path
  }
  rf <- function(path) kv_call("readfile", path)
})

# Runs fn(dir) in a child process with korvane and these helpers loaded,
# sends it an interrupt `after` seconds after fn has created dir/ready, and
# returns fn's value. fn catches the interrupt itself and reports what it saw.
run_interrupted <- function(fn, after = 1, timeout = 60) {
  dir <- tempfile("interrupt-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  helpers <- normalizePath(test_path(c("helper-korvane.R", "helper-hostile.R")))
  shim_source <- normalizePath(test_path("shim", "korvane_shim.c"))
  child <- function(fn, dir, helpers, shim_source) {
    options(korvane.shim_source = shim_source)
    for (helper in helpers) sys.source(helper, envir = globalenv())
    library(korvane)
    fn(dir)
  }
  environment(fn) <- globalenv()
  process <- callr::r_bg(child, args = list(fn = fn, dir = dir, helpers = helpers,
                                            shim_source = shim_source),
                         libpath = .libPaths(), stderr = "2>&1")
  on.exit(process$kill(), add = TRUE)
  ready <- file.path(dir, "ready")
  waited <- 0
  while (!file.exists(ready) && process$is_alive() && waited < timeout) {
    Sys.sleep(0.05)
    waited <- waited + 0.05
  }
  Sys.sleep(after)
  process$interrupt()
  process$wait(timeout * 1000)
  if (process$is_alive()) return(list(crash = "did not finish after the interrupt"))
  tryCatch(list(value = process$get_result()),
           error = function(e) list(crash = paste(c(conditionMessage(e), tail(process$read_all_output_lines(), 15)),
                                                  collapse = "\n")))
}
gate_fixtures$frontend <- quote({
  set.seed(11)
  tbl <- data.frame(a = rep(1:4, 25), b = as.numeric(1:100), s = rep(c("x", "y"), 50),
                    f = factor(rep(c("u", "v"), 50)), stringsAsFactors = FALSE)
  keyed <- korvane::set_key(korvane::copy_table(tbl), "a")
  probes <- data.frame(a = c(2L, NA, 9L, 1L))
})

# The public functions under gctorture: a few rows of every column kind the
# engine treats apart, fresh in each case's environment.
gate_fixtures$public <- quote({
  small <- list(g = c(2L, NA, 1L, 2L, 1L, 2L), h = c("b", "a", "b", NA, "a", "b"),
                x = c(0.5, NA, -0, Inf, 3, NaN), i = c(4L, 1L, NA, 2L, 9L, 9L),
                f = factor(c("u", NA, "v", "u", "v", "u"), levels = c("u", "v", "w")),
                d = as.Date("2020-01-01") + c(5L, 1L, 3L, NA, 0L, 2L))
  probes <- list(i = c(9L, 3L, NA, 0L, 4L), w = c(1, 2, 3, 4, 5))
  lines <- c("id,name,when,score", "1,\"Smith, J\",2024-02-29,1.5", "2,,2024-03-01,NA",
             "3,\"q\"\"q\",,-0")
  gz_file <- function(text) {
    path <- tempfile(fileext = ".csv.gz")
    con <- gzfile(path, "w")
    writeLines(text, con)
    close(con)
    path
  }
})

# Open files and mapped files of this process, where /proc shows them.
open_descriptors <- function() {
  fds <- list.files("/proc/self/fd", full.names = TRUE)
  sort(vapply(fds, function(fd) tryCatch(Sys.readlink(fd), error = function(e) ""), ""))
}
mapped_files <- function(pattern) {
  maps <- readLines("/proc/self/maps")
  sort(unique(grep(pattern, maps, value = TRUE, fixed = TRUE)))
}

# Runs `call` (an expression over `tbl`, evaluated where `tbl` is bound to a
# fresh make()) again and again, with a failure raised inside the at-th call
# of any of the package's helpers named in `traced`, for at = 1, 2, ...
# until a run gets past every helper without one. The helpers are called
# between the steps of a writing call, so every gap between two of its steps
# is reached (with `from`, those made by the functions it names). The
# failure is an interrupt, or with `raise = "error"` an
# error (as running out of memory there would raise). Returns state(tbl)
# after each run. Runs in a child: it interrupts its own process and traces
# the namespace.
interrupted_states <- function(make, call, state, traced, raise = "interrupt", from = NULL) {
  ns <- asNamespace("korvane")
  hits <- new.env()
  hits$count <- 0L
  hits$at <- 0L
  # With `from`, only the helpers' calls made directly by the functions it
  # names count.
  called_from_counted <- function() {
    if (is.null(from)) return(TRUE)
    calls <- sys.calls()
    helper_at <- max(which(vapply(calls, function(cl) is.symbol(cl[[1L]]) &&
                                    as.character(cl[[1L]]) %in% traced, NA)))
    caller <- calls[[helper_at - 1L]][[1L]]
    is.symbol(caller) && as.character(caller) %in% from
  }
  tick <- function() {
    if (!called_from_counted()) return()
    hits$count <- hits$count + 1L
    if (hits$count == hits$at && raise == "error") stop("no memory left (a test)")
    if (hits$count == hits$at) {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      # Evaluations at which R takes the pending interrupt, unless it is held
      # off. Not longer: a tick inside an on.exit() handler, where R sees no
      # condition handlers, must not be where the interrupt is taken.
      for (spin in seq_len(5000L)) identity(spin)
    }
  }
  for (f in traced) suppressMessages(trace(f, tracer = bquote(.(tick)()), where = ns, print = FALSE))
  on.exit(for (f in traced) suppressMessages(untrace(f, where = ns)))
  states <- character()
  for (at in seq_len(500L)) {
    hits$at <- 0L
    home <- new.env()
    home$tbl <- make()
    hits$count <- 0L
    hits$at <- at
    stopped <- tryCatch({
      eval(call, home)
      # An interrupt held off until the call's end is taken here.
      for (spin in seq_len(5000L)) identity(spin)
      "finished"
    }, interrupt = function(e) "interrupted", error = function(e) "failed")
    # state() may call the traced helpers too: nothing is raised there.
    hits$at <- 0L
    states <- c(states, state(home$tbl))
    if (stopped == "finished") break
  }
  states
}
