# Helpers for the assignment tests: a call wrapper with the package's usual
# argument shapes, a table maker, and object identity. The scratch-slot
# window comes from helper-ordering.R.

# revcolorder defaults to what the package's R code passes: the positions of
# cols by decreasing column number.
kv_assign <- function(kv, cols, rhs, rownums = NULL, newcolnames = NULL,
                      dropkey = FALSE, varsym = NULL, rho = NULL,
                      revcolorder = order(cols, decreasing = TRUE)) {
  kv_call("assign", kv, rownums, as.integer(cols), newcolnames, rhs, dropkey,
          varsym, rho, as.integer(revcolorder))
}

# A table as the package builds it: a named list with class and row names.
make_table <- function(...) {
  columns <- list(...)
  structure(columns, class = c("korvane", "data.frame"),
            row.names = .set_row_names(length(columns[[1]])))
}

# Are x and y one object? tracemem reports an object's address.
same_object <- function(x, y) {
  on.exit({
    untracemem(x)
    untracemem(y)
  })
  identical(tracemem(x), tracemem(y))
}

# ---- running out of memory at each allocation in turn ----------------------

# For each case (make = a function giving a fresh table, call = a call on
# `tbl`), runs the call once per allocation it makes from the library's
# code, with that allocation failing (see shim/alloc_failures.c), and says
# what each failure left: "as it was", "changed" (all of the call done),
# "torn" (anything else), or "message: ..." for an error that is not the
# failed allocation. The last element is "done" when the sweep ended with a
# call that made every allocation. Runs in a child process that preloads
# the failing allocator; skipped where that cannot be done.
allocation_failure_states <- function(cases) {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(hostile_in_process(), "allocation failures need a child process")
  skip_if(nzchar(Sys.getenv("KORVANE_SHORT_SWEEPS")), "the allocation sweeps are the main run's")
  skip_if(nzchar(Sys.getenv("KORVANE_UNDER_VALGRIND")) || grepl("asan", Sys.getenv("LD_PRELOAD")),
          "allocation failures need a preload of their own")
  out_dir <- tempfile("korvane-allocfail-")
  dir.create(out_dir)
  file.copy(test_path("shim", "alloc_failures.c"), out_dir)
  so <- file.path(out_dir, "alloc_failures.so")
  log <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", "-o", shQuote(so), shQuote(file.path(out_dir, "alloc_failures.c"))),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists(so)) stop("could not build the failing allocator:\n", paste(log, collapse = "\n"))
  callr::r(function(cases, so) {
    library(korvane)
    korvane_threads(1L)
    dyn.load(so)
    af <- function(name, ...) .Call(name, ..., PACKAGE = "alloc_failures")
    if (!af("af_target", getNativeSymbolInfo("assign", "korvane")$address)) stop("library not found")
    quiet <- function(expr) withCallingHandlers(expr, warning = function(w) invokeRestart("muffleWarning"))
    lapply(cases, function(case) {
      run <- function() { env <- new.env(); env$tbl <- case$make(); list(env = env, value = quiet(eval(case$call, env))) }
      run()  # first-use work (type tables, caches) is not the call's own
      af("af_arm", -2, FALSE)
      done <- run()
      points <- af("af_status")[1L]
      if (points == 0) stop("no allocation was counted: is the allocator preloaded?")
      before <- case$make()
      states <- character()
      for (k in seq_len(points) - 1L) {
        env <- new.env()
        env$tbl <- case$make()
        af("af_arm", k, FALSE)
        out <- tryCatch(quiet(eval(case$call, env)), error = identity)
        failed <- af("af_status")[2L] == 1
        if (!failed) next
        states <- c(states,
          if (!inherits(out, "error")) { if (identical(out, done$value)) "changed" else "torn" }
          else if (!grepl("cannot allocate|out of memory", conditionMessage(out))) paste("message:", conditionMessage(out))
          else if (identical(env$tbl, before)) "as it was"
          else if (identical(env$tbl, done$env$tbl)) "changed"
          else "torn")
      }
      c(states, "done")
    })
  }, args = list(cases = cases, so = so), libpath = .libPaths(), show = FALSE,
  env = c(callr::rcmd_safe_env(), LD_PRELOAD = so))
}
