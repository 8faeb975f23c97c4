# The thread setting, and threaded loops that give one answer on any number
# of threads and stay on one thread for small inputs.

# ---- the setting --------------------------------------------------------------

test_that("korvane_threads sets the limit and hands back the previous one", {
  start <- korvane_threads()
  on.exit(korvane_threads(start))
  expect_invisible(korvane_threads(3))
  expect_identical(korvane_threads(), 3L)
  expect_identical(korvane_threads(1), 3L)
  expect_identical(korvane_threads(), 1L)
  # 0 goes back to the default, the count a fresh session starts with.
  korvane_threads(0)
  expect_identical(korvane_threads(), korvane:::default_threads())
  expect_identical(kv_call("setthreads", 0L), korvane:::default_threads())
})

test_that("korvane_threads refuses what is not a count, and keeps the limit", {
  start <- korvane_threads()
  bad <- list(negative = -1, fraction = 1.5, missing = NA_real_, two = c(2, 3),
              text = "4", none = NULL, logical = TRUE)
  for (name in names(bad)) {
    expect_error(korvane_threads(bad[[name]]), "`n` must be one whole number of threads",
                 info = name)
    expect_identical(korvane_threads(), start, info = name)
  }
  # A classed number is named by its class, not by the type beneath it.
  expect_error(korvane_threads(as.difftime(2, units = "secs")),
               "not of class 'difftime' of length 1", fixed = TRUE)
  expect_error(kv_call("setthreads", -1L),
               "korvane internal error in parallel.cpp:[0-9]+: setthreads: n must be one non-negative integer, not integer of length 1")
  expect_error(kv_call("threadsinfo", "yes"),
               "korvane internal error in parallel.cpp:[0-9]+: .*not character of length 1")
  expect_error(kv_call("forkedchild", FALSE),
               "korvane internal error in parallel.cpp:[0-9]+: forkedchild: flag must be TRUE or NULL, not logical of length 1")
  expect_identical(kv_call("forkedchild", NULL), FALSE)
})

test_that("a session starts with the option, else the variable, else the default", {
  skip_if_not_installed("callr")
  cores <- threads_at_load()$cores
  cases <- list(
    default = list(list(), character(), min(cores, 32L)),
    variable = list(list(), c(KORVANE_THREADS = "3"), 3L),
    option_over_variable = list(list(korvane.threads = 2), c(KORVANE_THREADS = "5"), 2L),
    option_as_text = list(list(korvane.threads = "4"), character(), 4L),
    omp_num_threads = list(list(), c(OMP_NUM_THREADS = "3,2"), min(cores, 3L)),
    omp_thread_limit = list(list(), c(OMP_THREAD_LIMIT = "2"), min(cores, 2L)),
    # OMP_THREAD_LIMIT bounds even an explicit setting.
    limit_over_setting = list(list(), c(KORVANE_THREADS = "8", OMP_THREAD_LIMIT = "2"), 2L),
    check_limit = list(list(), c(`_R_CHECK_LIMIT_CORES_` = "TRUE"), min(cores, 2L)),
    check_limit_off = list(list(), c(`_R_CHECK_LIMIT_CORES_` = "false"), min(cores, 32L))
  )
  for (name in names(cases)) {
    got <- threads_at_load(cases[[name]][[1]], cases[[name]][[2]])
    expect_identical(got$threads, cases[[name]][[3]], info = name)
    expect_length(got$warned, 0)
  }
})

test_that("a bad setting at load is named in a warning and the default is used", {
  skip_if_not_installed("callr")
  cases <- list(
    variable = list(list(), c(KORVANE_THREADS = "many"),
                    "ignoring environment variable KORVANE_THREADS = \"many\""),
    option = list(list(korvane.threads = -2), character(),
                  "ignoring option korvane.threads = -2"),
    # A value that is neither text nor a number is described, not shown.
    option_logical = list(list(korvane.threads = NA), character(),
                          "ignoring option korvane.threads (of type logical of length 1): it must"),
    option_factor = list(list(korvane.threads = factor("3")), character(),
                         "ignoring option korvane.threads (a factor of length 1): it must"))
  for (name in names(cases)) {
    got <- threads_at_load(cases[[name]][[1]], cases[[name]][[2]])
    expect_identical(got$threads, min(got$cores, 32L), info = name)
    expect_match(got$warned, cases[[name]][[3]], fixed = TRUE, info = name)
  }
})

# ---- one answer on any number of threads ------------------------------------

# Each case runs its call on a fresh input; big enough for several threads.
threaded_cases <- function() {
  set.seed(7)
  n <- 600000L
  table <- list(int = sample.int(1e6L, n, TRUE), dbl = runif(n),
                chr = sample(c(sprintf("k%03d", 1:300), NA), n, TRUE),
                fac = factor(sample(letters, n, TRUE)),
                lst = as.list(sample.int(50L, n, TRUE)))
  permutation <- sample.int(n)
  walk <- 1100000L
  keys <- list(sort(sample.int(3000L, walk, TRUE)), sample.int(3L, walk, TRUE))
  walk_order <- sample.int(walk)
  strings <- sample(sprintf("s%03d", 1:500), walk, TRUE)
  key <- sort(sample.int(1e7L, 200000L))
  probe <- c(sample(key, 20000L), sample.int(1e7L, 20000L), NA)
  starts_of <- function(order) {
    starts <- integer(walk)
    count <- integer(1)
    kv_call("duplist", keys, starts, count, order)
    starts[seq_len(count)]
  }
  search <- function(probe, ordered, roll) {
    first <- integer(length(probe))
    last <- integer(length(probe))
    kv_call("binarysearch", list(probe), list(key), 0L, 0L, ordered, roll, FALSE, first, last)
    list(first, last)
  }
  list(
    reorder = function() { kv <- kv_call("copy", table); kv_call("reorder", kv, permutation); kv },
    run_starts_stored = function() starts_of(-1L),
    run_starts_through_order = function() starts_of(walk_order),
    counting_order = function() kv_call("countingcharacterorder", strings, sort(unique(strings))),
    search_unordered = function() search(probe, FALSE, FALSE),
    search_unordered_roll = function() search(probe, FALSE, TRUE),
    sorted_integer_match = function() {
      ans <- integer(length(probe))
      kv_call("sortedintegermatch", ans, probe, key, 0L)
      ans
    }
  )
}

test_that("every threaded entry point gives the one-thread answer on several threads", {
  cases <- threaded_cases()
  for (name in names(cases)) {
    alone <- with_threads(1L, teams_run_by(cases[[name]]()))
    expect_identical(alone$teams, 0, info = name)
    for (threads in c(4L, 7L)) {
      together <- with_threads(threads, teams_run_by(cases[[name]]()))
      # The input was big enough that the loop really ran on a team.
      expect_gt(together$teams, 0, label = paste(name, threads))
      expect_identical(together$value, alone$value, info = paste(name, threads))
    }
  }
})

test_that("a bad row number is found at the same place on any number of threads", {
  n <- 1100000L
  # Bad elements in two different threads' chunks: the first one is named.
  positions <- list(late = c(n - 5L), two_chunks = c(900000L, 400000L))
  for (name in names(positions)) {
    order <- sample.int(n)
    order[positions[[name]]] <- c(0L, NA_integer_)[seq_along(positions[[name]])]
    first <- min(positions[[name]])
    for (threads in c(1L, 4L)) {
      kv <- fresh(list(a = seq_len(n), b = as.numeric(seq_len(n))))
      failed <- with_threads(threads, teams_run_by(tryCatch(kv_call("reorder", kv, order),
                                                            error = conditionMessage)))
      expect_match(failed$value, sprintf("at position %d[,;]", first), info = paste(name, threads))
      expect_identical(failed$teams > 0, threads > 1, info = paste(name, threads))
      expect_identical(kv$a, seq_len(n), info = paste(name, threads))
      starts <- integer(n)
      expect_error(with_threads(threads, kv_call("duplist", list(kv$a), starts, integer(1), order)),
                   sprintf("at position %d[,;]", first), info = paste(name, threads))
    }
  }
})

test_that("small inputs stay on one thread", {
  set.seed(3)
  n <- 2000L
  calls <- list(
    reorder = function() kv_call("reorder", fresh(list(a = sample.int(n), b = runif(n))), sample.int(n)),
    run_starts = function() kv_call("duplist", list(sort(sample.int(9L, n, TRUE))), integer(n), integer(1), sample.int(n)),
    counting_order = function() kv_call("countingcharacterorder", sample(letters, n, TRUE), letters),
    search = function() kv_call("binarysearch", list(sample.int(n)), list(seq_len(n)), 0L, 0L,
                                FALSE, FALSE, FALSE, integer(n), integer(n))
  )
  for (name in names(calls))
    expect_identical(with_threads(8L, teams_run_by(calls[[name]]()))$teams, 0, info = name)
})

test_that("a forked child runs threaded calls on one thread and gets the same answer", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  got <- callr::r(function() {
    suppressPackageStartupMessages(library(korvane))
    kv <- function(...) .Call(..., PACKAGE = "korvane")
    kv("threadsinfo", FALSE)
    kv("setthreads", 4L)
    n <- 400000L
    set.seed(1)
    permutation <- sample.int(n)
    values <- runif(n)
    run <- function() { t <- list(a = values + 0); kv("reorder", t, permutation); t$a }
    # The parent runs a team first, so the child inherits a started runtime.
    here <- run()
    children <- parallel::mclapply(1:2, function(k) list(run(), kv("threadsinfo", NULL)[["limit"]]),
                                   mc.cores = 2)
    list(same = all(vapply(children, function(ch) identical(ch[[1]], here), NA)),
         limits = vapply(children, function(ch) ch[[2]], 0))
  }, libpath = .libPaths(), show = FALSE, timeout = 120)
  expect_true(got$same)
  expect_identical(got$limits, c(1, 1))
})

test_that("a forked child that loads the library itself runs on one thread", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  # The parent never loads korvane, so no fork handler of the library saw
  # the fork; the child learns of it when it loads.
  limits <- callr::r(function() {
    unlist(parallel::mclapply(1:2, function(k) {
      suppressPackageStartupMessages(library(korvane))
      korvane_threads(4)
      korvane_threads()
    }, mc.cores = 2))
  }, libpath = .libPaths(), show = FALSE, timeout = 60)
  expect_identical(limits, c(1L, 1L))
})

test_that("OMP_THREAD_LIMIT set within the session bounds an explicit setting too", {
  skip_if_not_installed("callr")
  got <- callr::r(function() {
    suppressPackageStartupMessages(library(korvane))
    Sys.setenv(OMP_THREAD_LIMIT = "2")
    korvane_threads(8)
    explicit <- korvane_threads()
    korvane_threads(0)
    list(explicit = explicit, default = korvane_threads())
  }, libpath = .libPaths(), show = FALSE, env = c(callr::rcmd_safe_env(), OMP_THREAD_LIMIT = ""))
  expect_identical(got, list(explicit = 2L, default = min(2L, threads_at_load()$cores)))
})
