# Models and fixtures for key_join and join_update.

# A keyed copy of a data frame (set_key sorts in place).
keyed <- function(df, key) {
  df <- copy_table(df)
  set_key(df, key)
  df
}

# Whether key_lookup takes keys of a type other than integer, factor, logical.
key_lookup_takes <- function(values) {
  x <- data.frame(k = values)
  tryCatch({
    set_key(x, "k")
    key_lookup(x, data.frame(k = values[1L]))
    TRUE
  }, error = function(e) FALSE)
}

# Whether writers copy a column that another object also holds before
# writing into it.
writers_copy_shared_columns <- function() {
  v <- c(1L, 2L, 3L)
  tbl <- list(v = v)
  set_cols(tbl, "v", 9L, rows = 1L)
  identical(v, c(1L, 2L, 3L))
}

# The joined table built one row of i at a time in R from key_lookup's ranges:
# row numbers by loop, then base R's indexing, which keeps classes.
model_join <- function(x, i, on = NULL, how = "left", mult = "all", roll = "none") {
  found <- key_lookup(x, i, on, roll = roll)
  i_rows <- integer(0)
  x_rows <- integer(0)
  for (r in seq_len(nrow(i))) {
    f <- found$first[r]
    if (is.na(f)) {
      if (how == "left") { i_rows <- c(i_rows, r); x_rows <- c(x_rows, NA) }
      next
    }
    l <- found$last[r]
    rows <- switch(mult, all = f:l, first = f, last = l)
    i_rows <- c(i_rows, rep(r, length(rows)))
    x_rows <- c(x_rows, rows)
  }
  key <- attr(x, "sorted")
  joined <- key[seq_along(if (is.null(on)) key else on)]
  x_keep <- setdiff(names(x), joined)
  out <- c(lapply(as.list(i), function(col) col[i_rows]),
           lapply(as.list(x)[x_keep], function(col) col[x_rows]))
  names(out) <- c(names(i), ifelse(x_keep %in% names(i), paste0("x.", x_keep), x_keep))
  as.data.frame(out, stringsAsFactors = FALSE, optional = TRUE)
}

# Rows of a data frame in a canonical order, row names dropped, for
# comparisons with joins that order rows their own way.
canonical_rows <- function(df) {
  df <- as.data.frame(df)
  df <- df[do.call(order, c(unname(as.list(df)), list(na.last = TRUE))), , drop = FALSE]
  rownames(df) <- NULL
  df
}

# Random tables with repeated and NA keys on two integer key columns.
random_join_tables <- function(seed, nx = 40L, ni = 30L) {
  set.seed(seed)
  x <- data.frame(a = sample(c(1:4, NA), nx, TRUE), b = sample(c(1:6, NA), nx, TRUE),
                  v = round(runif(nx), 3), s = sample(letters, nx, TRUE))
  i <- data.frame(a = sample(c(0:5, NA), ni, TRUE), b = sample(c(0:7, NA), ni, TRUE),
                  w = seq_len(ni))
  list(x = keyed(x, c("a", "b")), i = i)
}
