# The package's life in a session: unloading and loading again, and loading
# in a forked child. Each case runs in a child R process, since a hang or a
# crash there is the fault.

test_that("unloading takes the native library with it, and loading again works", {
  skip_if_not_installed("callr")
  # Each case prepares the session, unloads the package in its own way, and
  # then checks tables made before the unload.
  cases <- list(
    after_threads = function() {
      .Call("threadsinfo", FALSE, PACKAGE = "korvane")
      korvane_threads(4)
      t <- list(a = runif(300000)); .Call("reorder", t, sample.int(300000L), PACKAGE = "korvane")
      unloadNamespace("korvane")
      list()
    },
    # Columns of a pair file and a table whose columns were added and
    # deleted hold room past their length.
    spare_room = function() {
      path <- tempfile()
      writeLines(sprintf("%d,%d", 1:50, 50:1), path)
      pairs <- korvane::read_pairs(path)
      tbl <- data.frame(a = 1:4, b = 4:1)
      set_cols(tbl, "b", NULL)
      set_cols(tbl, "c", 2.5)
      unloadNamespace("korvane")
      list(pairs = pairs, tbl = tbl)
    },
    detached = function() {
      detach("package:korvane", unload = TRUE)
      list()
    }
  )
  for (name in names(cases)) {
    # Run in the child's global environment, away from the test helpers.
    environment(cases[[name]]) <- globalenv()
    got <- callr::r(function(prepare) {
      suppressPackageStartupMessages(library(korvane))
      kept <- prepare()
      unloaded <- !"korvane" %in% names(getLoadedDLLs())
      gc(full = TRUE)
      suppressPackageStartupMessages(library(korvane))
      for (k in seq_along(kept)) {
        tbl <- kept[[k]]
        set_cols(tbl, "more", 1L)
        reorder_rows(tbl, rev(seq_len(nrow(tbl))))
        kept[[k]] <- tbl
      }
      gc(full = TRUE)
      .Call("threadsinfo", FALSE, PACKAGE = "korvane")
      korvane_threads(4)
      t <- list(a = runif(300000)); .Call("reorder", t, sample.int(300000L), PACKAGE = "korvane")
      children <- parallel::mclapply(1:2, function(i) korvane_threads(), mc.cores = 2)
      list(unloaded = unloaded, rows = vapply(kept, nrow, 0L),
           first = lapply(kept, function(tbl) tbl[[1]][1]), children = unlist(children))
    }, args = list(prepare = cases[[name]]), libpath = .libPaths(), show = FALSE, timeout = 120)
    expect_true(got$unloaded, info = name)
    expect_identical(got$children, c(1L, 1L), info = name)
    if (name == "spare_room") {
      expect_identical(got$rows, c(pairs = 50L, tbl = 4L))
      expect_identical(got$first, list(pairs = 50L, tbl = 4L))
    }
  }
})

test_that("a child forked from a process that ran OpenMP teams elsewhere loads and runs", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  # A library of its own that runs a team in the parent, which never loads
  # korvane: the child inherits a runtime whose threads it does not have.
  dir <- tempfile("korvane-omp-")
  dir.create(dir)
  source_file <- file.path(dir, "team.c")
  writeLines(c("#include <Rinternals.h>",
               "SEXP run_team(void) {",
               "  double s = 0;",
               "  #pragma omp parallel for num_threads(4) reduction(+:s)",
               "  for (int i = 0; i < 1000000; i++) s += i;",
               "  return Rf_ScalarReal(s);",
               "}"), source_file)
  so <- file.path(dir, paste0("team", .Platform$dynlib.ext))
  makevars <- file.path(dir, "Makevars")
  writeLines(c("PKG_CFLAGS = $(SHLIB_OPENMP_CFLAGS)", "PKG_LIBS = $(SHLIB_OPENMP_CFLAGS)"), makevars)
  suppressWarnings(system2(file.path(R.home("bin"), "R"),
                           c("CMD", "SHLIB", "-o", shQuote(so), shQuote(source_file)),
                           env = sprintf("R_MAKEVARS_USER=%s", shQuote(makevars)),
                           stdout = TRUE, stderr = TRUE))
  skip_if_not(file.exists(so), "the OpenMP library does not build here")
  got <- callr::r(function(so) {
    dyn.load(so)
    .Call("run_team")
    parallel::mclapply(1:2, function(k) {
      suppressPackageStartupMessages(library(korvane))
      .Call("threadsinfo", FALSE, PACKAGE = "korvane")
      korvane_threads(4)
      set.seed(k)
      # Big enough for a team: the call that hung before the child knew.
      n <- 1000000L
      values <- runif(n)
      order <- sample.int(n)
      t <- list(a = values + 0)
      .Call("reorder", t, order, PACKAGE = "korvane")
      list(same = identical(t$a, values[order]), limit = korvane_threads())
    }, mc.cores = 2)
  }, args = list(so = so), libpath = .libPaths(), show = FALSE, timeout = 60)
  for (child in got) {
    expect_true(child$same)
    expect_identical(child$limit, 1L)
  }
})
