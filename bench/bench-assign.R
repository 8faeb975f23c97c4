# assign against base R's ways of updating, adding and deleting columns, and
# the factor level merge against base R's factor/match route.
#
# The entry point is called through its registered address, as a package's
# own code would after resolving it once.
assign_routine <- getNativeSymbolInfo("assign", "korvane")$address

# The host compiles a closure on its second call, which would land in the
# timed run; every side is compiled up front instead.
compare_compiled <- function(scenario, setup, korvane, base) {
  compare_with_base(scenario, setup, korvane = compiler::cmpfun(korvane),
                    base = lapply(base, compiler::cmpfun))
}

# --- single-row updates -------------------------------------------------------

n <- 1e7
updates <- 100
template <- data.frame(a = sample.int(1000L, n, TRUE))
# Scalars made once, so neither side allocates inside its loop.
rows <- as.list(sample.int(n, updates))
vals <- as.list(sample.int(1000L, updates))
fresh_frame <- function() {
  d <- template
  d$a <- d$a + 0L
  d
}

update_and_return <- function(d, i, v) {
  d$a[i] <- v
  d
}

compare_compiled(
  "100 single-row updates, 1e7-row column",
  setup = fresh_frame,
  korvane = function(d) {
    for (k in seq_len(updates))
      .Call(assign_routine, d, rows[[k]], 1L, NULL, vals[[k]], FALSE, NULL, NULL, 1L)
    d
  },
  base = list(
    `df[i, j] <- v` = function(d) {
      for (k in seq_len(updates)) d[rows[[k]], 1L] <- vals[[k]]
      d
    },
    `df$a[i] <- v` = function(d) {
      for (k in seq_len(updates)) d$a[rows[[k]]] <- vals[[k]]
      d
    },
    `d <- f(d, i, v)` = function(d) {
      for (k in seq_len(updates)) d <- update_and_return(d, rows[[k]], vals[[k]])
      d
    }
  )
)

# Where R itself writes in place (a plain list held in an environment, as at
# top level), the comparison is per-call cost; rounds make it measurable.
rounds <- 1000
plain <- list(a = template$a)
in_environment <- function() {
  env <- new.env()
  env$tbl <- list(a = plain$a + 0L)
  env
}
run_rounds <- function(loop) {
  code <- compiler::compile(loop)
  function(env) {
    eval(code, env)
    env$tbl
  }
}
local_rows <- rows
local_vals <- vals
compare_compiled(
  "100 single-row updates x 1000 rounds, list",
  setup = in_environment,
  korvane = run_rounds(bquote(
    for (r in seq_len(.(rounds))) for (k in seq_len(.(updates)))
      .Call(.(assign_routine), tbl, .(local_rows)[[k]], 1L, NULL, .(local_vals)[[k]],
            FALSE, NULL, NULL, 1L)
  )),
  base = list(`top-level tbl$a[i] <- v` = run_rounds(bquote(
    for (r in seq_len(.(rounds))) for (k in seq_len(.(updates)))
      tbl$a[.(local_rows)[[k]]] <- .(local_vals)[[k]]
  )))
)
rm(template, plain)
invisible(gc())

# --- adding and deleting columns ------------------------------------------------

rows_wide <- 1e6
wide <- as.data.frame(setNames(lapply(1:100, function(k) sample.int(100L, rows_wide, TRUE)),
                               sprintf("c%03d", 1:100)))
new_column <- runif(rows_wide)
repeats <- 1000

compare_compiled(
  "add a column to 1e6 x 100, 1000 times",
  setup = function() wide,
  korvane = function(d) {
    for (k in seq_len(repeats))
      result <- .Call(assign_routine, d, NULL, 101L, "new", new_column, FALSE, NULL, NULL, 1L)
    result
  },
  base = list(`df$new <- v` = function(d) {
    for (k in seq_len(repeats)) {
      result <- d
      result$new <- new_column
    }
    result
  })
)

# Each copy has its own list and names vector, since deletion shortens both
# in place.
separate_copies <- function() lapply(seq_len(repeats), function(k) {
  d <- wide
  names(d) <- paste0(names(wide), "")
  d
})
compare_compiled(
  "delete a column of 1e6 x 100, 1000 tables",
  setup = separate_copies,
  korvane = function(tables) {
    for (k in seq_along(tables))
      .Call(assign_routine, tables[[k]], NULL, 50L, NULL, NULL, FALSE, NULL, NULL, 1L)
    tables
  },
  base = list(`df$old <- NULL` = function(tables) {
    for (k in seq_along(tables)) tables[[k]]$c050 <- NULL
    tables
  })
)
rm(wide)
invisible(gc())

# --- strings into a factor column ---------------------------------------------

nlev <- 1000
known <- sprintf("level%04d", seq_len(nlev))
unseen <- sprintf("fresh%03d", 1:100)
column_levels <- known
column_codes <- sample.int(nlev, n, TRUE)
strings <- sample(c(known, unseen), n, TRUE, prob = c(rep(1, nlev), rep(0.1, 100)))
target_rows <- sample.int(n) + 0L
# Attributes set on an unshared vector, so the column is a plain vector (an
# ALTREP wrapper, as structure() makes for long vectors, is copied once on the
# first write into it).
factor_table <- function() {
  f <- column_codes + 0L
  levels(f) <- column_levels
  class(f) <- "factor"
  list(f = f)
}

compare_compiled(
  "1e7 strings into a factor column, +100 levels",
  setup = factor_table,
  korvane = function(tbl) {
    .Call(assign_routine, tbl, target_rows, 1L, NULL, strings, FALSE, NULL, NULL, 1L)
    tbl
  },
  base = list(
    `match() codes` = function(tbl) {
      lev <- levels(tbl$f)
      codes <- match(strings, lev)
      lev <- c(lev, unique(strings[is.na(codes)]))
      codes <- match(strings, lev)
      column <- unclass(tbl$f)
      column[target_rows] <- codes
      tbl$f <- structure(column, levels = lev, class = "factor")
      tbl
    },
    `levels<- then f[i] <- x` = function(tbl) {
      f <- tbl$f
      levels(f) <- c(levels(f), setdiff(unique(strings), levels(f)))
      f[target_rows] <- strings
      tbl$f <- f
      tbl
    }
  )
)
