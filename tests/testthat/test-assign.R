# assign: plug-in, recycled and row-wise writes, conversion warnings, adding
# and deleting columns, key removal, rebinding, and the factor level merge.
# In-place effects are checked by writing through one holder and reading
# through another.

numeric_warning <- function(type, nrow) sprintf(paste0(
  "Coerced numeric RHS to %s to match the column's type; may have truncated precision. ",
  "Either change the column to numeric first (by creating a new numeric vector length %d ",
  "(nrows of entire table) yourself and assigning that; i.e. 'replace' column), or coerce ",
  "RHS to integer yourself (e.g. 1L or as.integer) to make your intent clear (and for speed). ",
  "Or, set the column type correctly up front when you create the table and stick to it, please."),
  type, nrow)

integer_warning <- function(nrow) sprintf(paste0(
  "Coerced integer RHS to logical to match the column's type. Either change the column to ",
  "integer first (by creating a new integer vector length %d (nrows of entire table) yourself ",
  "and assigning that; i.e. 'replace' column), or coerce RHS to logical yourself (e.g. ",
  "as.logical) to make your intent clear (and for speed). Or, set the column type correctly ",
  "up front when you create the table and stick to it, please."), nrow)

recycle_error <- function(given, target) sprintf(paste0(
  "Tried to assign %d items to target of %d (can recycle but must be exact multiple). ",
  "If users ask us to change this to a warning, we will change it; please ask ",
  "maintainer('korvane')."), given, target)

test_that("a whole-column value becomes the column object itself, whatever its type", {
  tbl <- make_table(a = c(1L, 2L, 3L), b = c(4L, 5L, 6L),
                    f = factor(c("x", "y", "x")))
  chars <- c("p", "q", "r")
  expect_silent(res <- kv_assign(tbl, 2, chars))
  expect_true(same_object(res, tbl))
  expect_true(same_object(tbl$b, chars))

  plain <- c(7L, 8L, 9L)
  expect_silent(kv_assign(tbl, 3, plain))
  expect_null(attributes(tbl$f))
  expect_identical(tbl$f, c(7L, 8L, 9L))

  # One value for two columns: both hold it, so a write into one goes to a
  # copy of its own, and neither the other column nor the caller's own
  # variable changes.
  shared <- c(0.5, 1.5, 2.5)
  kv_assign(tbl, c(1, 2), shared)
  kv_assign(tbl, 1, 9, rownums = 2L)
  expect_identical(tbl$a, c(0.5, 9, 2.5))
  expect_identical(tbl$b, c(0.5, 1.5, 2.5))
  expect_identical(shared, c(0.5, 1.5, 2.5))

  # A zero-length value fills a column of a table without rows.
  empty <- make_table(a = integer(0))
  kv_assign(empty, 1, character(0))
  expect_identical(empty$a, character(0))
})

test_that("recycled writes land in the existing column with the conversion warnings", {
  tbl <- make_table(a = c(1L, 2L, 3L), b = c(1L, 2L, 3L))
  holder <- tbl$b
  expect_warning(kv_assign(tbl, 2, 5), numeric_warning("integer", 3), fixed = TRUE)
  expect_identical(tbl$b, c(5L, 5L, 5L))
  # The variable shares the column, so the write went to the table's own copy.
  expect_identical(holder, c(1L, 2L, 3L))

  cases <- list(
    list(column = c(TRUE, FALSE, NA, TRUE), value = 0, warning = numeric_warning("logical", 4),
         expect = rep(FALSE, 4)),
    list(column = c(TRUE, FALSE, NA, TRUE), value = 1L, warning = integer_warning(4),
         expect = rep(TRUE, 4)),
    list(column = c(TRUE, FALSE, NA, TRUE), value = factor("u"), warning = integer_warning(4),
         expect = rep(TRUE, 4)),
    list(column = c(1.5, 2.5, 3.5, 4.5), value = 2L, warning = NULL, expect = rep(2, 4)),
    list(column = c(1L, 2L, 3L, 4L), value = TRUE, warning = NULL, expect = rep(1L, 4)),
    list(column = c(1.5, 2.5, 3.5, 4.5), value = c(8, 9), warning = NULL, expect = c(8, 9, 8, 9)),
    list(column = c("a", "b", "c", "d"), value = c("x", "y"), warning = NULL,
         expect = c("x", "y", "x", "y")),
    list(column = list(1, "a", NULL, 2), value = 3L, warning = NULL, expect = rep(list(3L), 4))
  )
  for (case in cases) {
    t4 <- make_table(id = c(1L, 2L, 3L, 4L), col = case$column)
    holder <- t4$col
    if (is.null(case$warning)) {
      expect_silent(kv_assign(t4, 2, case$value))
    } else {
      expect_warning(kv_assign(t4, 2, case$value), case$warning, fixed = TRUE)
    }
    expect_identical(holder, case$column)
    expect_identical(t4$col, case$expect)
  }
})

test_that("row lists recycle the value along the rows, later repeats win", {
  tbl <- make_table(a = c(0L, 0L, 0L, 0L, 0L), s = c("a", "b", "c", "d", "e"),
                    d = c(0, 0, 0, 0, 0), l = list(1, 2, 3, 4, 5))
  kv_assign(tbl, 1, c(7L, 8L), rownums = c(1L, 3L, 5L, 2L))
  expect_identical(tbl$a, c(7L, 8L, 8L, 0L, 7L))
  kv_assign(tbl, 1, c(1L, 9L), rownums = c(2L, 2L))
  expect_identical(tbl$a[2], 9L)
  kv_assign(tbl, c(2, 3), list(c("x", "y"), c(1.5, 2.5)), rownums = c(4L, 1L))
  expect_identical(tbl$s, c("y", "b", "c", "x", "e"))
  expect_identical(tbl$d, c(2.5, 0, 0, 1.5, 0))
  kv_assign(tbl, 4, list(list("p", "q")), rownums = c(5L, 3L))
  expect_identical(tbl$l, list(1, 2, "q", 4, "p"))
  # A list value as long as the rows is a list column value, not recycled.
  kv_assign(tbl, 4, list(list("r")), rownums = 1L)
  expect_identical(tbl$l[[1]], "r")

  # Writing a column into itself through a row list reads the old cells.
  self <- make_table(a = c(1L, 2L, 3L, 4L, 5L))
  kv_assign(self, 1, self$a, rownums = c(5L, 4L, 3L, 2L, 1L))
  expect_identical(self$a, c(5L, 4L, 3L, 2L, 1L))
})

test_that("argument checks raise their errors and warnings in order", {
  t5 <- function() make_table(a = c(1L, 2L, 3L, 4L, 5L), b = c(1L, 2L, 3L, 4L, 5L),
                              c = c(1L, 2L, 3L, 4L, 5L))
  call <- function(kv, rownums, cols, newcolnames, rhs, revcolorder = order(cols, decreasing = TRUE))
    kv_call("assign", kv, rownums, cols, newcolnames, rhs, FALSE, NULL, NULL, revcolorder)
  errors <- list(
    list(quote(call(t5(), NULL, 1, NULL, 1L)), "Logical error in assign, TYPEOF(cols) is 14"),
    list(quote(call(t5(), NULL, integer(0), NULL, 1L)),
         "Logical error in assign, no column positions passed to assign"),
    list(quote(call(t5(), NULL, 1L, NULL, 1L, revcolorder = 1:2)),
         "Logical error in assign, length(cols)!=length(revcolorder)"),
    list(quote(call(t5(), NULL, 4L, "new", NULL)),
         "RHS is NULL, meaning delete column(s). But, at least one column is not present."),
    list(quote(call(t5(), NULL, 1:3, NULL, list(1L, 2L), 3:1)),
         "Supplied 3 columns to be assigned a list length 2. Can recycle RHS but must be exact multiple."),
    list(quote(call(t5(), NULL, 4L, 1, 1L)), "newcolnames is not character vector"),
    list(quote(call(t5(), 1L, 4L, "new", 1L)),
         paste("Attempt to add new column(s) and set subset of rows at the same time.",
               "Create the new column(s) first, and then you'll be able to assign to a subset.",
               "If i is set to 1:nrow(x) then please remove that (no need, it's faster without).")),
    list(quote(call(unclass(t5()) |> unname(), NULL, 4L, "new", 1L)), "names of korvane are null"),
    list(quote(call(t5(), NULL, 1L, NULL, integer(0))),
         paste("RHS of assignment is zero length but not NULL. If you intend to delete the column",
               "use NULL. Otherwise the RHS must have length > 0")),
    list(quote(call(t5(), NULL, 1L, NULL, list(1L, 2L))),
         "RHS of assignment is not NULL, not an an atomic vector (see ?is.atomic) and not a list() column."),
    list(quote(call(t5(), NULL, 1L, NULL, sum)),
         "RHS of assignment is not NULL, not an an atomic vector (see ?is.atomic) and not a list() column."),
    list(quote(call(t5(), c(1L, 2L), 1L, NULL, list(list(1)))),
         "RHS of assignment is not NULL, not an an atomic vector (see ?is.atomic) and not a list() column."),
    list(quote(call(t5(), NULL, 1L, NULL, c(1L, 2L))), recycle_error(2, 5))
  )
  for (case in errors) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))

  # A list longer than the columns warns and uses its first elements.
  tbl <- t5()
  expect_warning(call(tbl, NULL, 1:2, NULL, list(7L, 8L, 9L)),
                 "List of values is longer than the number of columns, ignoring some", fixed = TRUE)
  expect_identical(c(tbl$a[1], tbl$b[1]), c(7L, 8L))
  # Four columns take a list of two as 1, 2, 1, 2.
  t4 <- make_table(a = 0L, b = 0L, c = 0L, d = 0L)
  call(t4, NULL, 1:4, NULL, list(1L, 2L), 4:1)
  expect_identical(unlist(unclass(t4)), c(a = 1L, b = 2L, c = 1L, d = 2L))
})

test_that("an error in the assignment pass keeps the columns written before it", {
  tbl <- make_table(a = c(1L, 2L, 3L), b = c(1L, 2L, 3L))
  before <- tbl
  # Adding a column makes a new list whose columns are shared with the old
  # one, so its writes went to copies: the old list is unchanged.
  expect_error(kv_assign(tbl, c(1, 2, 3), list(9L, 8L, NULL), newcolnames = "new"),
               "Added new column but RHS is NULL", fixed = TRUE)
  expect_identical(before$a, c(1L, 2L, 3L))
  expect_identical(before$b, c(1L, 2L, 3L))
  expect_length(before, 2)

  # rho is checked last: every write and deletion has been made.
  tbl <- make_table(a = c(1L, 2L, 3L), b = c(1L, 2L, 3L))
  expect_error(kv_assign(tbl, c(1, 2), list(5L, NULL), varsym = quote(tbl), rho = 1),
               "Internal korvane error in assign. rho should be an environment", fixed = TRUE)
  expect_identical(names(tbl), "a")
  expect_identical(tbl$a, c(5L, 5L, 5L))
})

test_that("adding columns makes a new list that shares the old columns", {
  tbl <- make_table(a = c(1L, 2L, 3L), b = c("u", "v", "w"))
  attr(tbl, "sorted") <- "a"
  old <- tbl
  env <- environment()
  res <- kv_assign(tbl, 3, 2.5, newcolnames = "new", varsym = quote(tbl), rho = env)
  expect_false(same_object(res, old))
  expect_true(same_object(tbl, res))
  expect_length(old, 2)
  expect_identical(names(old), c("a", "b"))
  expect_identical(names(res), c("a", "b", "new"))
  expect_identical(res$new, c(2.5, 2.5, 2.5))
  expect_identical(class(res), class(old))
  expect_identical(attr(res, "sorted"), "a")
  expect_identical(.row_names_info(res), .row_names_info(old))

  # The columns are shared, so an in-place write through the new list goes
  # to a copy of its own and the old list keeps its values.
  kv_assign(res, 1, 7L, rownums = 2L)
  expect_identical(res$a, c(1L, 7L, 3L))
  expect_identical(old$a, c(1L, 2L, 3L))

  # A factor of length one recycled into a new column leaves a plain code.
  res2 <- kv_assign(old, c(3, 4), list(factor("z", levels = c("y", "z")), NA),
                    newcolnames = c("code", "flag"))
  expect_identical(res2$code, c(2L, 2L, 2L))
  expect_identical(res2$flag, c(NA, NA, NA))
  # Whole-length values of new columns are the value objects themselves.
  value <- c(4L, 5L, 6L)
  res3 <- kv_assign(old, 3, value, newcolnames = "w")
  expect_true(same_object(res3$w, value))
})

test_that("deleting columns shortens the very list and names vector", {
  tbl <- make_table(a = c(1L, 2L), b = c(3L, 4L), c = c(5L, 6L), d = c(7L, 8L), e = c(9L, 10L))
  other <- tbl
  names_holder <- names(tbl)
  res <- kv_assign(tbl, c(2, 4), NULL, revcolorder = c(2, 1))
  expect_true(same_object(res, other))
  expect_identical(names(other), c("a", "c", "e"))
  # The variable shared the names vector: the table shortened a copy.
  expect_identical(names_holder, c("a", "b", "c", "d", "e"))
  expect_identical(other$c, c(5L, 6L))
  expect_identical(unclass(other)[[3]], c(9L, 10L))

  # A plug-in and a deletion in one call.
  t3 <- make_table(a = c(1L, 2L, 3L), b = c(1L, 2L, 3L), c = c(1L, 2L, 3L))
  value <- c(4L, 5L, 6L)
  kv_assign(t3, c(2, 3), list(value, NULL))
  expect_identical(names(t3), c("a", "b"))
  expect_true(same_object(t3$b, value))

  # Deleting every column leaves a table without columns that keeps its
  # rows, as base R does.
  t2 <- make_table(a = c(1L, 2L), b = c(3L, 4L))
  kv_assign(t2, c(1, 2), NULL)
  expect_length(t2, 0)
  expect_identical(attr(t2, "names"), character(0))
  expect_identical(.row_names_info(t2, 2L), 2L)

  # One target and a list: a list as long as the rows is a list column, a
  # list of one NULL deletes.
  t3 <- make_table(a = c(1L, 2L, 3L), b = c(1L, 2L, 3L))
  kv_assign(t3, 2, list(NULL, 1, "x"))
  expect_identical(t3$b, list(NULL, 1, "x"))
  kv_assign(t3, 2, list(NULL))
  expect_identical(names(t3), "a")
})

test_that("dropkey removes the key and varsym is rebound without added columns too", {
  tbl <- make_table(a = c(2L, 1L))
  attr(tbl, "sorted") <- "a"
  kv_assign(tbl, 1, 3L, rownums = 1L)
  expect_identical(attr(tbl, "sorted"), "a")
  kv_assign(tbl, 1, 3L, rownums = 1L, dropkey = TRUE)
  expect_null(attr(tbl, "sorted"))

  env <- new.env()
  inner <- new.env(parent = env)
  env$x <- "old"
  kv_assign(tbl, 1, 4L, rownums = 2L, varsym = quote(x), rho = inner)
  expect_true(same_object(env$x, tbl))
  expect_false(exists("x", envir = inner, inherits = FALSE))
})

test_that("strings become codes of the column's levels, new levels in order of first use", {
  tbl <- make_table(f = factor(c("a", "b", "a", "b")))
  holder <- tbl$f
  kv_assign(tbl, 1, c("b", "z", "a", "z"), rownums = c(1L, 2L, 3L, 4L))
  expect_identical(unclass(tbl$f), structure(c(2L, 3L, 1L, 3L), levels = c("a", "b", "z")))
  expect_identical(holder, factor(c("a", "b", "a", "b")))

  # No new strings: the levels stay the very same object.
  levels_before <- attr(tbl$f, "levels")
  kv_assign(tbl, 1, c("z", "a"))
  expect_true(same_object(attr(tbl$f, "levels"), levels_before))
  expect_identical(as.character(tbl$f), c("z", "a", "z", "a"))

  # A factor value is written by its labels.
  one <- make_table(f = factor(c("y", "y")))
  kv_assign(one, 1, factor(c("y", "x"), levels = c("x", "y")), rownums = c(1L, 2L))
  expect_identical(unclass(one$f), structure(c(1L, 2L), levels = c("y", "x")))

  # A missing string or code is a missing cell, never a level; the empty
  # string is a string like any other.
  na <- make_table(f = factor(c("a", "a", "a")))
  kv_assign(na, 1, c(NA, "", NA), rownums = c(1L, 2L, 3L))
  expect_identical(unclass(na$f), structure(c(NA, 2L, NA), levels = c("a", "")))
  na <- make_table(f = factor(c("a", "a")))
  kv_assign(na, 1, factor(c(NA, "a")), rownums = c(1L, 2L))
  expect_identical(unclass(na$f), structure(c(NA, 1L), levels = "a"))

  # Levels shared with another factor are not changed under it.
  common <- c("a", "b")
  other <- structure(c(2L, 1L), levels = common, class = "factor")
  shared <- make_table(f = structure(c(1L, 2L), levels = common, class = "factor"))
  expect_true(same_object(attr(shared$f, "levels"), attr(other, "levels")))
  kv_assign(shared, 1, "c", rownums = 1L)
  expect_identical(levels(other), c("a", "b"))
  expect_identical(levels(shared$f), c("a", "b", "c"))

  # Many new strings keep their order of first appearance.
  many <- make_table(f = factor(rep("base", 300)))
  fresh <- sprintf("new%03d", 150:1)
  kv_assign(many, 1, rep(fresh, 2), rownums = seq_len(300))
  expect_identical(levels(many$f), c("base", fresh))
  expect_identical(unclass(many$f)[1:300], rep(2:151, 2))

  # Recycled over the whole column and along a row list.
  rec <- make_table(f = factor(c("a", "b", "a", "b")))
  kv_assign(rec, 1, c("q", "a"))
  expect_identical(as.character(rec$f), c("q", "a", "q", "a"))
  kv_assign(rec, 1, "r", rownums = c(2L, 4L))
  expect_identical(as.character(rec$f), c("q", "r", "q", "r"))
})

test_that("the merge leaves every scratch slot as it found it", {
  levels_strings <- c("kvslot-level-1", "kvslot-level-2", "kvslot-shared")
  value_strings <- c("kvslot-shared", "kvslot-new-1", "kvslot-new-2", "kvslot-new-1")
  all_strings <- unique(c(levels_strings, value_strings))
  seeded <- c(0, 17, -5, 123456789, 0)
  with_scratch_slots(all_strings, seeded, function() {
    tbl <- make_table(f = factor(c("kvslot-level-1", "kvslot-level-2", "kvslot-shared", "kvslot-shared"),
                                 levels = levels_strings))
    kv_assign(tbl, 1, value_strings, rownums = c(1L, 2L, 3L, 4L))
    expect_identical(scratch_slots(all_strings), seeded)
    expect_identical(as.character(tbl$f), value_strings)

    kv_assign(tbl, 1, factor(rev(value_strings)), rownums = c(1L, 2L, 3L, 4L))
    expect_identical(scratch_slots(all_strings), seeded)
    expect_identical(as.character(tbl$f), rev(value_strings))
  })
})

test_that("values that are not strings are refused by factor columns, except all-NA", {
  tbl <- make_table(id = c(1L, 2L, 3L), grade = factor(c("a", "b", "a")))
  levels_before <- attr(tbl$grade, "levels")
  kv_assign(tbl, 2, NA, rownums = 2L)
  expect_identical(unclass(tbl$grade), structure(c(1L, NA, 1L), levels = c("a", "b")))
  kv_assign(tbl, 2, c(NA_real_, NaN, NA), rownums = c(1L, 2L, 3L))
  expect_true(all(is.na(tbl$grade)))
  expect_true(same_object(attr(tbl$grade, "levels"), levels_before))

  for (value in list(1L, 2.5, TRUE, list(list("a", "b")))) {
    expect_error(kv_assign(tbl, 2, value, rownums = c(1L, 2L)),
                 "factor column 'grade'", fixed = TRUE, info = typeof(value))
  }
})

test_that("a call adding columns to a table with room fails before the table grows", {
  roomy <- function() {
    tbl <- make_table(a = c(1L, 2L, 3L, 4L), f = structure(c(1L, 2L, 1L, 2L), class = "factor"),
                      g = factor(c("x", "y", "x", "y")), z = complex(real = 1:4, imaginary = 0))
    kv_assign(tbl, 5, 0L, newcolnames = "spare")
  }
  cases <- list(
    list(col = 2, value = "a", message = "Factor column 'f' has no character levels"),
    list(col = 3, value = 2.5, message = "Cannot assign double values to factor column 'g'"),
    list(col = 4, value = 1i, message = "Column 'z' is of type complex"),
    list(col = 1, value = c(1L, 2L, 3L), message = "Tried to assign 3 items to target of 4")
  )
  for (case in cases) {
    tbl <- roomy()
    before <- unclass(tbl)
    expect_error(kv_assign(tbl, c(case$col, 6), list(case$value, 9L), newcolnames = "new"),
                 case$message, fixed = TRUE, info = case$message)
    # The list had room, so a growth would have been in place: it must not
    # show a new column that was never written.
    expect_identical(unclass(tbl), before, info = case$message)
  }
})

test_that("row numbers outside the table fail before any column is written", {
  for (rows in list(c(1L, 4L), c(2L, NA), c(0L, 1L), -1L)) {
    tbl <- make_table(a = c(1L, 2L, 3L), b = c(1L, 2L, 3L))
    expect_error(kv_assign(tbl, c(1, 2), 9L, rownums = rows), "outside 1..3",
                 info = paste(rows, collapse = ","))
    expect_identical(c(tbl$a, tbl$b), c(1L, 2L, 3L, 1L, 2L, 3L))
  }
  expect_error(kv_assign(make_table(a = integer(0)), 1, 1L, rownums = 1L), "outside 1..0")
})

test_that("the row number check refuses a row count that is not one, rather than sizing its scratch by it", {
  # An infinite count once sized the check's scratch past any memory.
  for (nrow in list(Inf, -Inf, NaN, NA_real_, -1, 2^62))
    expect_error(.Call("rownumbers", c(2, 1), nrow, TRUE, PACKAGE = "korvane"), "nrow must be a row count",
                 info = format(nrow))
  expect_identical(.Call("rownumbers", c(2, 1), 3, TRUE, PACKAGE = "korvane"), c(2L, 1L))
  expect_null(.Call("rownumbers", c(2, 2), 3, TRUE, PACKAGE = "korvane"))
  # Past the largest integer no number is a row, however many rows are said.
  expect_null(.Call("rownumbers", 2^31, 2^40, TRUE, PACKAGE = "korvane"))
  expect_identical(.Call("rownumbers", c(5L, 1L), .Machine$integer.max, TRUE, PACKAGE = "korvane"), c(5L, 1L))
})

test_that("shapes the call cannot handle get clear errors, not silent no-ops", {
  tbl <- make_table(a = c(1L, 2L), z = complex(real = c(1, 2), imaginary = 0),
                    r = as.raw(c(1, 2)))
  expect_error(kv_assign(list(), 1, 1L), "at least one column")
  expect_error(kv_assign(tbl, c(1, 2), list()), "empty list")
  expect_error(kv_assign(tbl, 2, 1i), "Column 'z' is of type complex")
  expect_error(kv_assign(tbl, 3, as.raw(1), rownums = 1L), "Column 'r' is of type raw")
  expect_error(kv_assign(tbl, 4, as.raw(7), newcolnames = "new"), "raw values into new column 'new'")
  expect_identical(tbl$z, complex(real = c(1, 2), imaginary = 0))
  # Whole columns of any type are still plugged in.
  value <- complex(real = c(3, 4), imaginary = 1)
  kv_assign(tbl, 2, value)
  expect_true(same_object(tbl$z, value))

  # Promises of the package's R code, checked where it is cheap.
  expect_error(kv_assign(tbl, 5, 1L), "column number 5 is outside 1..3")
  expect_error(kv_assign(tbl, c(1, 1), 1L), "revcolorder")
  expect_error(kv_assign(tbl, c(1, 2), 1L, revcolorder = c(1, 2)), "revcolorder")
  expect_error(kv_assign(tbl, c(1, 2), 1L, revcolorder = c(2, 3)), "revcolorder")
  expect_error(kv_assign(tbl, 1, 1L, dropkey = NULL), "dropkey")
  expect_error(kv_assign(tbl, 1, 1L, varsym = "tbl", rho = globalenv()), "varsym")
  expect_error(kv_assign(tbl, 1, 1L, rownums = 1), "row numbers must be integer")
  ragged <- make_table(a = c(1L, 2L, 3L), b = c(1L, 2L))
  expect_error(kv_assign(ragged, 2, 0L), "column 'b' has 2 rows but the table has 3")
})

test_that("ALTREP columns, rows, values and names are handled", {
  tbl <- make_table(a = 1:5, s = as.character(1:5), f = factor(c("1", "2", "3", "4", "5")))
  kv_assign(tbl, 1, 0L, rownums = 2:3)
  expect_identical(tbl$a, c(1L, 0L, 0L, 4L, 5L))
  expect_identical(sum(tbl$a), 10L)
  kv_assign(tbl, 2, "x", rownums = 5L)
  expect_identical(tbl$s, c("1", "2", "3", "4", "x"))
  kv_assign(tbl, 3, as.character(6:7), rownums = c(1L, 2L))
  expect_identical(as.character(tbl$f), c("6", "7", "3", "4", "5"))

  # A long vector given attributes by structure() is a wrapper around the
  # caller's vector, which must not change.
  payload <- rep(1L, 100)
  wrapped <- make_table(f = structure(payload, levels = "a", class = "factor"))
  kv_assign(wrapped, 1, "b", rownums = 3L)
  expect_identical(as.character(wrapped$f[1:4]), c("a", "a", "b", "a"))
  expect_identical(payload, rep(1L, 100))

  named <- list(1L, 2L, 3L)
  names(named) <- as.character(1:3)
  kv_assign(named, 2, NULL)
  expect_identical(names(named), c("1", "3"))
})

test_that("a column that is the session's shared TRUE is not written in place", {
  truth <- 1 == 1
  tbl <- make_table(flag = truth)
  kv_assign(tbl, 1, FALSE, rownums = 1L)
  expect_identical(tbl$flag, FALSE)
  expect_true(1 == 1)
  expect_identical(truth, TRUE)
})

test_that("a factor written into a character column gives its labels", {
  tbl <- make_table(s = c("a", "b", "c"))
  kv_assign(tbl, 1, factor(c("y", "x")), rownums = c(3L, 1L))
  expect_identical(tbl$s, c("x", "b", "y"))
})

test_that("assign keeps its protections balanced under gctorture", {
  skip_if_not_installed("callr")
  result <- in_fresh_r(function() {
    library(korvane)
    tbl <- structure(list(a = c(1L, 2L, 3L), f = factor(c("a", "b", "a")), s = c("p", "q", "r")),
                     class = "data.frame", row.names = c(NA, -3L))
    gctorture(TRUE)
    res <- kv_call("assign", tbl, NULL, c(2L, 4L, 5L), c("n", "m"),
                   list(c("z", "a", "y"), 2.5, "k"), FALSE, NULL, NULL, 3:1)
    suppressWarnings(kv_call("assign", res, c(1L, 3L), c(1L, 3L), NULL, list(7, factor("w")),
                             TRUE, NULL, NULL, 2:1))
    kv_call("assign", res, NULL, c(1L, 4L), NULL, NULL, FALSE, NULL, NULL, 2:1)
    gctorture(FALSE)
    list(names = names(res), f = as.character(res$f), s = res$s, m = res$m, a = tbl$a)
  })
  expect_identical(result$names, c("f", "s", "m"))
  expect_identical(result$f, c("z", "a", "y"))
  expect_identical(result$s, c("w", "q", "w"))
  expect_identical(result$m, c("k", "k", "k"))
  # res shared tbl's columns, so its write into `a` went to a copy.
  expect_identical(result$a, c(1L, 2L, 3L))
})

test_that("set_cols repeats a list value over the rows of a list column, as it does a vector", {
  fresh <- function() {
    tbl <- data.frame(k = 1:4)
    tbl$cells <- list(1, "b", 3:4, NULL)
    tbl
  }
  cases <- list(
    list(quote(set_cols(tbl, "cells", list(list(9)))), list(9, 9, 9, 9)),
    list(quote(set_cols(tbl, "cells", list(list(NULL)), rows = 2:3)), list(1, NULL, NULL, NULL)),
    list(quote(set_cols(tbl, "cells", list(list("x", "y")), rows = c(4L, 1L))), list("y", "b", 3:4, "x")),
    list(quote(set_cols(tbl, "new", list(list(1, "z")))), list(1, "z", 1, "z")),
    list(quote(set_cols(tbl, c("p", "q"), list(list(0)))), list(0, 0, 0, 0))
  )
  for (case in cases) {
    tbl <- fresh()
    eval(case[[1L]])
    written <- tbl[[length(tbl)]]
    expect_identical(written, case[[2L]], info = deparse(case[[1L]]))
    expect_identical(tbl$k, 1:4, info = deparse(case[[1L]]))
  }
  tbl <- fresh()
  expect_error(set_cols(tbl, "cells", list(list(1, 2, 3))),
               "`value` for column 'cells' has 3 elements for 4 rows", fixed = TRUE)
  expect_identical(tbl$cells, fresh()$cells)
})

test_that("values whose cells are not the column's own kind are written by value or refused untouched", {
  skip_if_not_installed("bit64")
  fresh <- function() {
    tbl <- data.frame(flag = c(TRUE, NA, FALSE), f = factor(c("a", "b", "a")), s = c("p", "q", "r"))
    tbl$took <- as.difftime(c(1, 2.5, NA), units = "mins")
    tbl$day <- as.Date(c("2020-01-01", NA, "2020-01-03"))
    tbl$at <- .POSIXct(c(0, 1, 2), tz = "UTC")
    tbl
  }
  i64 <- bit64::as.integer64
  written <- list(
    list(quote(set_cols(tbl, "took", i64(c("5", NA)), rows = c(1L, 3L))), "took",
         as.difftime(c(5, 2.5, NA), units = "mins")),
    list(quote(set_cols(tbl, "took", i64("-7"))), "took", as.difftime(c(-7, -7, -7), units = "mins")),
    list(quote(set_cols(tbl, "took", bit64::NA_integer64_, rows = 2L)), "took",
         as.difftime(c(1, NA, NA), units = "mins")),
    list(quote(set_cols(tbl, "flag", factor(c("FALSE", "TRUE")), rows = 1:2)), "flag", c(FALSE, TRUE, FALSE)),
    list(quote(set_cols(tbl, "f", bit64::NA_integer64_, rows = 2L)), "f", factor(c("a", NA, "a"), levels = c("a", "b"))),
    # I() marks a value to be taken as it is; its cells are still text.
    list(quote(set_cols(tbl, "day", I("2021-06-30"), rows = 2L)), "day", as.Date(c("2020-01-01", "2021-06-30", "2020-01-03"))),
    list(quote(set_cols(tbl, "at", I("1970-01-01 00:01:00"), rows = 3L)), "at", .POSIXct(c(0, 1, 60), tz = "UTC")),
    list(quote(set_cols(tbl, "flag", I(c("TRUE", "FALSE")), rows = 2:3)), "flag", c(TRUE, TRUE, FALSE)),
    # Broken-down times are one value for every column, not one time per column.
    list(quote(set_cols(tbl, c("at", "day"), as.POSIXlt(.POSIXct(c(60, 86400), tz = "UTC")), rows = c(3L, 1L))),
         "at", .POSIXct(c(86400, 1, 60), tz = "UTC")),
    list(quote(set_cols(tbl, c("at", "day"), as.POSIXlt(.POSIXct(c(60, 86400), tz = "UTC")), rows = c(3L, 1L))),
         "day", as.Date(c("1970-01-02", NA, "1970-01-01")))
  )
  for (case in written) {
    tbl <- fresh()
    expect_error(eval(case[[1L]]), NA, info = deparse(case[[1L]]))
    expect_identical(tbl[[case[[2L]]]], case[[3L]], info = deparse(case[[1L]]))
  }
  refused <- list(
    list(quote(set_cols(tbl, "flag", factor("b", levels = c("a", "b")))),
         "`value` for column 'flag' is a factor but the column is logical; \"b\" (element 1) does not read as TRUE or FALSE"),
    # The first column would be written before the second was found wrong.
    list(quote(set_cols(tbl, c("s", "f"), list("z", i64(1L)))),
         "column 'f' is a factor; `value` must be character strings or a factor (NA is allowed), not an integer64"),
    list(quote(set_cols(tbl, "s", c("x", "y"), rows = 2L)),
         "`value` for column 's' has 2 elements for 1 row in `rows`; give 1 element"),
    list(quote(set_cols(tbl, "s", "x", rows = as.Date("1970-01-02"))),
         "`rows` must be row numbers or a logical row mask, not of class 'Date'"),
    # bit64 reads such text as the largest 64-bit integer.
    list(quote(set_cols(tbl, "n", c("1", "9223372036854775808", "2"), rows = 1:3)),
         "column 'n' is a 64-bit integer (integer64); `value` holds \"9223372036854775808\" (element 2), which a 64-bit integer cannot hold"),
    list(quote(set_cols(tbl, "n", "-9223372036854775809", rows = 1L)),
         "column 'n' is a 64-bit integer (integer64); `value` has text that does not read as one: \"-9223372036854775809\" (element 1)")
  )
  for (case in refused) {
    tbl <- fresh()
    tbl$n <- i64(1:3)
    err <- tryCatch({
      eval(case[[1L]])
      simpleError("no error", call = quote(none()))
    }, error = identity)
    expect_identical(conditionMessage(err), case[[2L]], info = deparse(case[[1L]]))
    expect_identical(conditionCall(err)[[1L]], quote(set_cols), info = deparse(case[[1L]]))
    expect_identical(tbl, `$<-`(fresh(), "n", i64(1:3)), info = deparse(case[[1L]]))
  }
  tbl <- `$<-`(fresh(), "n", i64(1:3))
  set_cols(tbl, "n", c("9223372036854775807", "+009223372036854775807"), rows = 1:2)
  expect_identical(as.character(tbl$n), c("9223372036854775807", "9223372036854775807", "3"))
})

# R's own conversions give doubles, which a column stored as integers takes
# without loss when they are whole.
test_that("dates and durations stored as integers take whole values silently, and warn on fractions", {
  integer_backed <- function() {
    tbl <- data.frame(k = 1:2)
    tbl$day <- structure(c(18000L, 18001L), class = "Date")
    tbl$took <- structure(c(1L, 2L), class = "difftime", units = "mins")
    tbl
  }
  silent <- list(
    list(quote(set_cols(tbl, "day", as.Date("2020-01-01"), rows = 2L)), "day", c(18000L, 18262L)),
    list(quote(set_cols(tbl, "day", "2020-01-03", rows = 1L)), "day", c(18264L, 18001L)),
    list(quote(set_cols(tbl, "took", as.difftime(180, units = "secs"), rows = 1L)), "took", c(3L, 2L))
  )
  for (case in silent) {
    tbl <- integer_backed()
    expect_silent(eval(case[[1L]]))
    expect_identical(as.vector(unclass(tbl[[case[[2L]]]])), case[[3L]], info = deparse(case[[1L]]))
    expect_identical(attributes(tbl[[case[[2L]]]]), attributes(integer_backed()[[case[[2L]]]]),
                     info = deparse(case[[1L]]))
  }
  tbl <- integer_backed()
  expect_warning(set_cols(tbl, "took", as.difftime(90, units = "secs"), rows = 1L), "fractions dropped")
  expect_identical(unclass(tbl$took), unclass(integer_backed()$took))
})

# A small seeded differential run: random writes of values of the column's
# own kind, by rows (numbers with repeats, masks with NA) or whole, against
# base R's `[<-` on a copy; a vector the table was built from must not change.
test_that("random writes agree with base R and leave the vectors the table was built from alone", {
  set.seed(20261223)
  pools <- list(
    logical = c(TRUE, FALSE, NA), integer = c(-3L, 0L, 7L, NA), double = c(-0, 1.5, NaN, NA, Inf, -1e308),
    character = c("a", "\u00e9", "", NA, strrep("z", 40)), factor = factor(c("lo", "hi", NA)),
    Date = as.Date(c("2020-02-29", NA, "1969-12-31")), list = list(1, "b", NULL, 1:2)
  )
  draw <- function(kind, n) pools[[kind]][sample.int(length(pools[[kind]]), n, TRUE)]
  for (case in seq_len(150)) {
    n <- sample(1:6, 1)
    kinds <- sample(names(pools), 2, TRUE)
    built <- lapply(kinds, draw, n = n)
    tbl <- data.frame(k = seq_len(n))
    for (j in 1:2) tbl[[paste0("c", j)]] <- built[[j]]
    target <- sample(c("c1", "c2"), 1)
    kind <- kinds[match(target, c("c1", "c2"))]
    rows <- switch(sample(1:3, 1), NULL, sample.int(n, sample.int(n, 1), TRUE), sample(c(TRUE, FALSE, NA), n, TRUE))
    picked <- if (is.null(rows)) seq_len(n) else if (is.logical(rows)) which(rows) else rows
    value <- draw(kind, if (length(picked) && sample(2, 1) == 1) length(picked) else 1L)
    if (is.null(rows) && length(value) == n) value <- value[1L]
    expected <- tbl[[target]]
    if (length(picked)) expected[picked] <- if (kind == "list") value else rep_len(value, length(picked))
    label <- paste(case, kind, deparse(rows), deparse(value))
    kept <- unserialize(serialize(built, NULL))
    set_cols(tbl, target, if (kind == "list") list(value) else value, rows)
    expect_identical(tbl[[target]], expected, info = label)
    expect_identical(built, kept, info = label)
  }
})

test_that("a value longer than an int counts is refused with its true length, unread", {
  # seq_len() of this length is stored as its two ends; the count in the
  # message once wrapped around to a negative number.
  long <- seq_len(2^31 + 5)
  cases <- list(
    list(rows = NULL, message = "Tried to assign 2147483653 items to target of 10"),
    list(rows = 1:4, message = "Tried to assign 2147483653 items to target of 4")
  )
  for (case in cases) {
    tbl <- make_table(a = seq_len(10) + 0L)
    expect_error(kv_assign(tbl, 1, long, rownums = case$rows), case$message, fixed = TRUE,
                 info = case$message)
    expect_identical(tbl$a, seq_len(10))
  }
})

test_that("running out of memory at any allocation of set_cols leaves the table as it was or fully written", {
  # Each column is written only once every column's copy, conversion, codes
  # and new levels exist: a later column's copy failing left the earlier
  # columns written. `shared` is held by the table twice, so both columns
  # it backs must be copied before a cell of either changes.
  plain <- function() {
    shared <- c(10, 20, 30, 40, 50)
    d <- data.frame(a = c(5L, 4L, 3L, 2L, 1L), v = c(1.5, 2, 3, 4, 5), s = letters[1:5],
                    f = factor(c("x", "y", "x", "y", "x")), stringsAsFactors = FALSE)
    d$w <- shared
    d
  }
  keyed <- function() {
    d <- data.frame(a = c(5L, 4L, 3L, 2L, 1L), v = c(1.5, 2, 3, 4, 5))
    set_key(d, "a")
    d
  }
  environment(plain) <- environment(keyed) <- globalenv()
  cases <- list(
    "rows of an owned column, then of a shared one" = list(make = plain,
      call = quote(set_cols(tbl, c("a", "w"), list(0L, 1), rows = 2:4))),
    "rows, then a factor's new level" = list(make = plain,
      call = quote(set_cols(tbl, c("a", "f"), list(0L, "new"), rows = 2:4))),
    "rows, then a converted value" = list(make = plain,
      call = quote(set_cols(tbl, c("a", "v"), list(0L, 1L), rows = 2:4))),
    "text, then a factor written into a factor" = list(make = plain,
      call = quote(set_cols(tbl, c("s", "f"), list("q", factor("z")), rows = c(1L, 5L)))),
    "a compact sequence into rows" = list(make = plain,
      call = quote(set_cols(tbl, c("w", "a"), list(0, 7:9), rows = 1:3))),
    "recycled whole columns and a new one" = list(make = plain,
      call = quote(set_cols(tbl, c("a", "z", "v"), list(9L, 1:5, 0)))),
    "a new column and a deleted one" = list(make = plain,
      call = quote(set_cols(tbl, c("v", "z"), list(NULL, letters[1:5])))),
    "a key column written" = list(make = keyed,
      call = quote(set_cols(tbl, c("v", "a"), list(1, 0L), rows = 1:2)))
  )
  states <- allocation_failure_states(cases)
  for (name in names(cases)) {
    got <- states[[name]]
    expect_identical(setdiff(got, c("as it was", "changed", "done")), character(0), info = name)
    expect_true(length(got) > 2L && tail(got, 1L) == "done", info = paste(name, paste(got, collapse = ", ")))
  }
})
