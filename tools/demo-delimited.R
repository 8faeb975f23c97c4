# Demo steps for delimited files, sourced by tools/demo.R (which defines
# step(), measure(), report(), preview() and same_columns()). The table is
# the demo's sales table when there is one, else one made here; it is
# written and read back with korvane and with the best installed peer.
demo_delimited <- function(rows) {
  tbl <- if (exists("sales", envir = globalenv())) {
    as.data.frame(get("sales", envir = globalenv()))
  } else {
    data.frame(shop = sample.int(5000L, rows, TRUE),
               region = factor(sample(c("north", "south", "east", "west"), rows, TRUE)),
               price = round(runif(rows, 1, 50), 2),
               day = as.Date("2026-01-01") + sample.int(365L, rows, TRUE) - 1L)
  }
  tbl$note <- sprintf("order %d, \"rush\"", seq_len(nrow(tbl)))  # quotes and commas to escape
  # Whole seconds: some peers drop fractions of a second when writing.
  tbl$when <- .POSIXct(1.7e9 + round(runif(nrow(tbl), 0, 3e7)), tz = "UTC")
  factors <- names(tbl)[vapply(tbl, is.factor, NA)]
  types <- stats::setNames(rep("factor", length(factors)), factors)
  ours <- tempfile("korvane-demo-", fileext = ".csv")
  theirs <- tempfile("peer-demo-", fileext = ".csv")
  on.exit(unlink(c(ours, theirs)))

  peer <- if (requireNamespace("vroom", quietly = TRUE)) "vroom" else
          if (requireNamespace("readr", quietly = TRUE)) "readr" else "base"
  threads <- .Call("setthreads", 0L, PACKAGE = "korvane")

  step(sprintf("delimited file: write %s rows x %d columns (quoted text, dates, times)",
               format(nrow(tbl), big.mark = ","), ncol(tbl)))
  korvane_cost <- measure(write_delimited(tbl, ours))
  base_cost <- measure(switch(peer,
    vroom = vroom::vroom_write(tbl, theirs, delim = ",", na = "", num_threads = threads, progress = FALSE),
    readr = readr::write_csv(tbl, theirs, na = "", num_threads = threads, progress = FALSE),
    base = utils::write.csv(tbl, theirs, row.names = FALSE)))
  cat(sprintf("  wrote %s (%.1f MB)\n", ours, file.size(ours) / 2^20))
  cat(paste0("  | ", readLines(ours, n = 3L), collapse = "\n"), "\n")
  peer_writer <- switch(peer, vroom = "vroom_write", readr = "readr::write_csv", base = "write.csv")
  report("write csv", korvane_cost, base_cost, peer_writer,
         identical(read_delimited(ours, col_types = types, progress = FALSE),
                   read_delimited(theirs, col_types = types, progress = FALSE)))

  step("delimited file: read it back (types guessed, threads, memory map)")
  korvane_cost <- measure(back <- read_delimited(ours, col_types = types, progress = TRUE))
  type_letters <- vapply(tbl, function(col) {
    if (is.factor(col)) "f" else if (inherits(col, "Date")) "D" else if (inherits(col, "POSIXct")) "T"
    else if (is.integer(col)) "i" else if (is.double(col)) "d" else "c"
  }, "")
  base_cost <- measure(peer_back <- switch(peer,
    vroom = vroom::vroom(ours, delim = ",", col_types = paste(type_letters, collapse = ""), num_threads = threads,
                         altrep = FALSE, progress = FALSE),
    readr = readr::read_csv(ours, col_types = paste(type_letters, collapse = ""), num_threads = threads,
                            progress = FALSE, lazy = FALSE),
    base = utils::read.csv(ours, stringsAsFactors = FALSE)))
  preview(back)
  peer_reader <- switch(peer, vroom = "vroom(altrep = FALSE)", readr = "readr::read_csv", base = "read.csv")
  report("read csv", korvane_cost, base_cost, peer_reader, identical(back, tbl))
  invisible(back)
}
