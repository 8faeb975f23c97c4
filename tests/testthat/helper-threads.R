# Helpers for the thread tests: running code at a given thread limit, with
# the idle-core rule switched off so that a busy test machine still gets the
# teams the test asks for, and counting the teams a call ran.

thread_state <- function() kv_call("threadsinfo", NULL)

with_threads <- function(n, code, load_aware = FALSE) {
  previous <- kv_call("setthreads", as.integer(n))
  kv_call("threadsinfo", load_aware)
  on.exit({
    kv_call("setthreads", previous)
    kv_call("threadsinfo", TRUE)
  })
  code
}

# The value of code and the number of teams of several threads it ran.
teams_run_by <- function(code) {
  before <- thread_state()[["teams"]]
  value <- code
  list(value = value, teams = thread_state()[["teams"]] - before)
}

# The thread setting a fresh R process starts with, under the given options
# and environment variables (every variable the setting reads is set, empty
# meaning unset, so the test's own environment does not leak in).
threads_at_load <- function(options = list(), env = character()) {
  vars <- c(KORVANE_THREADS = "", OMP_NUM_THREADS = "", OMP_THREAD_LIMIT = "",
            `_R_CHECK_LIMIT_CORES_` = "")
  vars[names(env)] <- env
  callr::r(function(options) {
    options(options)
    warned <- character()
    withCallingHandlers(
      suppressPackageStartupMessages(library(korvane)),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    list(threads = korvane_threads(), cores = korvane:::thread_info()$cores,
         warned = warned)
  }, args = list(options = options), libpath = .libPaths(), show = FALSE,
  env = c(callr::rcmd_safe_env(), vars))
}
