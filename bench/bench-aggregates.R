# Ten grouping questions over one generated table, answered by group_eval
# (natively where j is made of known aggregates), by dplyr's
# group_by() |> summarise(), and by duckdb's GROUP BY when the private peer
# library exists; one thread and all threads on each side. Every native
# answer is first checked identical to the general path's (j evaluated per
# group). Then the general path's cost per group, split into its parts.
#
# Rows: KORVANE_BENCH_AGG_ROWS (default 1e6, which runs in about a minute;
# 1e7 takes several). Keys: id1, id2, id4, id5 with K = 100 values, id3 and id6 with
# rows / K; id1-id3 are character, as in the public comparison.

rows <- as.numeric(Sys.getenv("KORVANE_BENCH_AGG_ROWS", "1e6"))
K <- 100L
# KORVANE_BENCH_AGG_QUESTIONS="q1,q3" runs only those (q10's dplyr side takes
# minutes at 1e7 rows).
chosen <- strsplit(Sys.getenv("KORVANE_BENCH_AGG_QUESTIONS", ""), ",")[[1L]]

make_question_table <- function(n, k) {
  n <- as.integer(n)
  wide <- max(1L, as.integer(n / k))
  label <- function(prefix, m, digits) sprintf("%s%0*d", prefix, digits, seq_len(m))
  list(
    id1 = sample(label("id", k, 3L), n, TRUE),
    id2 = sample(label("id", k, 3L), n, TRUE),
    id3 = sample(label("id", wide, 10L), n, TRUE),
    id4 = sample.int(k, n, TRUE),
    id5 = sample.int(k, n, TRUE),
    id6 = sample.int(wide, n, TRUE),
    v1 = sample.int(5L, n, TRUE),
    v2 = sample.int(5L, n, TRUE),
    v3 = round(runif(n, max = 100), 6)
  )
}

questions <- list(
  q1 = list(by = "id1", j = quote(list(v1 = sum(v1))),
            sql = "SELECT id1, SUM(v1) AS v1 FROM x GROUP BY id1"),
  q2 = list(by = c("id1", "id2"), j = quote(list(v1 = sum(v1))),
            sql = "SELECT id1, id2, SUM(v1) AS v1 FROM x GROUP BY id1, id2"),
  q3 = list(by = "id3", j = quote(list(v1 = sum(v1), v3 = mean(v3))),
            sql = "SELECT id3, SUM(v1) AS v1, AVG(v3) AS v3 FROM x GROUP BY id3"),
  q4 = list(by = "id4", j = quote(list(v1 = mean(v1), v2 = mean(v2), v3 = mean(v3))),
            sql = "SELECT id4, AVG(v1) AS v1, AVG(v2) AS v2, AVG(v3) AS v3 FROM x GROUP BY id4"),
  q5 = list(by = "id6", j = quote(list(v1 = sum(v1), v2 = sum(v2), v3 = sum(v3))),
            sql = "SELECT id6, SUM(v1) AS v1, SUM(v2) AS v2, SUM(v3) AS v3 FROM x GROUP BY id6"),
  q6 = list(by = c("id4", "id5"), j = quote(list(median_v3 = median(v3), sd_v3 = sd(v3))),
            sql = "SELECT id4, id5, MEDIAN(v3) AS median_v3, STDDEV_SAMP(v3) AS sd_v3 FROM x GROUP BY id4, id5"),
  q7 = list(by = "id3", j = quote(list(range_v1_v2 = max(v1) - min(v2))),
            sql = "SELECT id3, MAX(v1) - MIN(v2) AS range_v1_v2 FROM x GROUP BY id3"),
  q8 = list(by = "id6", j = quote(list(largest2_v3 = head(sort(v3, decreasing = TRUE), 2L))),
            sql = paste("SELECT id6, v3 AS largest2_v3 FROM (SELECT id6, v3, row_number() OVER",
                        "(PARTITION BY id6 ORDER BY v3 DESC) AS r FROM x) WHERE r <= 2"),
            rows_per_group = TRUE),
  q9 = list(by = c("id2", "id4"), j = quote(list(r2 = cor(v1, v2)^2)),
            sql = "SELECT id2, id4, POW(CORR(v1, v2), 2) AS r2 FROM x GROUP BY id2, id4"),
  q10 = list(by = c("id1", "id2", "id3", "id4", "id5", "id6"), j = quote(list(v3 = sum(v3), count = .N)),
             sql = paste("SELECT id1, id2, id3, id4, id5, id6, SUM(v3) AS v3, COUNT(*) AS count",
                         "FROM x GROUP BY id1, id2, id3, id4, id5, id6"))
)

cat(sprintf("  %s rows, K = %d\n", format(rows, big.mark = ","), K))
tbl <- make_question_table(rows, K)
df <- as.data.frame(tbl)

with_threads <- function(n, expr) {
  .Call("setthreads", as.integer(n), PACKAGE = "korvane")
  on.exit(.Call("setthreads", 0L, PACKAGE = "korvane"))
  expr
}

ask_korvane <- function(q) function(t) eval(bquote(group_eval(t, .(q$by), .(q$j))))
ask_general <- function(q) {
  function(t) {
    old <- options(korvane.native_aggregates = FALSE)
    on.exit(options(old))
    eval(bquote(group_eval(t, .(q$by), .(q$j))))
  }
}
# .N is n() in dplyr.
with_dplyr_count <- function(e) {
  if (identical(e, quote(.N))) return(quote(dplyr::n()))
  if (is.call(e)) e[] <- lapply(e, with_dplyr_count)
  e
}
ask_dplyr <- function(q) {
  function(d) {
    grouped <- dplyr::group_by(dplyr::as_tibble(d), dplyr::across(dplyr::all_of(q$by)))
    summarise <- if (isTRUE(q$rows_per_group) && exists("reframe", asNamespace("dplyr"))) dplyr::reframe
                 else dplyr::summarise
    args <- c(list(grouped), lapply(as.list(q$j)[-1L], with_dplyr_count))
    if (!isTRUE(q$rows_per_group)) args$.groups <- "drop"
    do.call(summarise, args)
  }
}

# dplyr gives the same columns in the same group order.
same_as_dplyr <- function(ours, theirs) {
  theirs <- as.data.frame(theirs)
  identical(names(ours), names(theirs)) && all(mapply(identical, ours, theirs))
}

# duckdb orders groups as it likes and sums in its own order: rows are put in
# key order, integers must match and doubles agree to 1e-9.
same_as_duckdb <- function(by) {
  function(ours, theirs) {
    key_order <- function(d) do.call(order, lapply(d[by], as.character))
    theirs <- theirs[key_order(theirs), , drop = FALSE]
    ours <- as.data.frame(ours)[key_order(ours), , drop = FALSE]
    if (nrow(ours) != nrow(theirs)) return(FALSE)
    all(vapply(names(ours), function(name) {
      a <- ours[[name]]
      b <- theirs[[name]]
      if (is.factor(a) || is.factor(b) || is.character(b)) identical(as.character(a), as.character(b))
      else isTRUE(all.equal(as.numeric(a), as.numeric(b), tolerance = 1e-9, check.attributes = FALSE))
    }, NA))
  }
}

# bench/run.R has put `make bench-peers`' library on the path when it exists.
duck <- NULL
if (requireNamespace("duckdb", quietly = TRUE) && requireNamespace("DBI", quietly = TRUE)) {
  duck <- list(all = suppressMessages(DBI::dbConnect(duckdb::duckdb())), one = suppressMessages(DBI::dbConnect(duckdb::duckdb())))
  DBI::dbExecute(duck$one, "SET threads TO 1")
  for (con in duck) duckdb::duckdb_register(con, "x", df)
} else {
  cat("  duckdb rows skipped: `make bench-peers` installs duckdb and DBI into build/peers-lib\n")
}
have_dplyr <- requireNamespace("dplyr", quietly = TRUE)
if (!have_dplyr) cat("  dplyr rows skipped: dplyr is not installed\n")

# Grouping alone (order and run starts), as the native path does it.
grouping_seconds <- function(q) {
  keys <- unname(tbl[q$by])
  started <- clock()
  groups <- korvane:::integer_coded_groups(keys)
  if (is.null(groups)) groups <- korvane:::observed_groups(tbl, keys, match(q$by, names(tbl)))
  clock() - started
}

for (name in if (length(chosen)) intersect(names(questions), chosen) else names(questions)) {
  q <- questions[[name]]
  ours <- ask_korvane(q)(tbl)
  general <- ask_general(q)(tbl)
  if (!identical(ours, general)) stop(name, ": native and general paths disagree", call. = FALSE)
  rm(ours, general)
  for (threads in c("all", "one")) {
    limit <- if (threads == "all") 0L else 1L
    ways <- list()
    if (have_dplyr) ways$`dplyr group_by |> summarise` <- function(t) ask_dplyr(q)(df)
    if (!is.null(duck)) {
      con <- duck[[threads]]
      ways[[sprintf("duckdb GROUP BY (%s)", if (threads == "all") "all threads" else "1 thread")]] <-
        function(t) DBI::dbGetQuery(con, q$sql)
    }
    same <- function(ours, theirs) {
      if (inherits(theirs, "tbl_df")) same_as_dplyr(ours, theirs) else same_as_duckdb(q$by)(ours, theirs)
    }
    with_threads(limit, compare_with_base(
      sprintf("%s by %s (%s)", name, paste(q$by, collapse = ","),
              if (threads == "all") "all threads" else "1 thread"),
      setup = function() tbl, korvane = ask_korvane(q), base = ways, same = same))
  }
  cat(sprintf("    %s grouping step alone: %.3f s (all threads)\n", name, grouping_seconds(q)))
}

# The general path's cost per group, over the rows / K groups of id6: a j
# giving one empty column pays the group setup only (rows gathered into .SD,
# .N and .BY written, one call of the j closure); a constant adds the append
# of one row; sum(v1) adds a real evaluation. (A j giving no columns at all
# is passed over group by group in R, as NULL is, so it measures that.)
general_seconds <- function(j) {
  f <- ask_general(list(by = "id6", j = j))
  f(tbl)
  # The best of three runs: the parts are differences of whole-run times.
  min(vapply(1:3, function(i) {
    started <- clock()
    f(tbl)
    clock() - started
  }, 1))
}
groups <- korvane:::observed_groups(tbl, list(tbl$id6), 6L)$count
setup_s <- general_seconds(quote(list(integer(0))))
# A part smaller than the runs' noise can come out below zero: it counts as 0.
append_s <- max(0, general_seconds(quote(list(1L))) - setup_s)
eval_s <- max(0, general_seconds(quote(list(v1 = sum(v1)))) - setup_s - append_s)
parts <- c(`group setup` = setup_s, `result append` = append_s, `evaluation of sum(v1)` = eval_s)
cat(sprintf("  general path per group over %d groups: %s; largest: %s\n", groups,
            paste(sprintf("%s %.2f us", names(parts), 1e6 * parts / groups), collapse = ", "),
            names(parts)[which.max(parts)]))
if (!is.null(duck)) for (con in duck) DBI::dbDisconnect(con, shutdown = TRUE)
rm(tbl, df)
