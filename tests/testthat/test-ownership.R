# Ownership: a call changes the table it was given (every variable bound to
# that very object sees it) and no other object, however R shares vectors
# between them; columns the table owns alone are still written in place.

# ---- sharing cases x writing calls ----------------------------------------

# Each case builds, in a fresh environment, a table `tbl` with columns k
# (integer, not in order) and y, whose vectors are shared with other objects
# in the ways R shares them, and a function `others` that reads those other
# objects. Every call is evaluated in that environment.
sharing_cases <- list(
  "literal in a function body" = function(e) {
    e$make <- eval(bquote(function() list(k = .(c(3L, 1L, 2L)), y = .(c(30, 10, 20)))))
    e$tbl <- e$make()
    e$others <- function() list(e$make(), body(e$make))
  },
  "byte-compiled function" = function(e) {
    e$make <- compiler::cmpfun(eval(bquote(
      function() data.frame(k = .(c(3L, 1L, 2L)), y = .(c(30, 10, 20))))))
    e$tbl <- e$make()
    e$others <- function() e$make()
  },
  "data.frame(v = v)" = function(e) {
    e$k <- c(3L, 1L, 2L)
    e$y <- c(30, 10, 20)
    e$nm <- c("k", "y")
    e$tbl <- stats::setNames(data.frame(e$k, e$y), e$nm)
    e$others <- function() list(e$k, e$y, e$nm)
  },
  "b <- a, then a column of b modified" = function(e) {
    e$a <- data.frame(k = c(3L, 1L, 2L), y = c(30, 10, 20), s = c("c", "a", "b"))
    e$tbl <- e$a
    e$tbl$s <- toupper(e$tbl$s)
    e$others <- function() e$a
  },
  "b <- a[cols]" = function(e) {
    e$a <- data.frame(k = c(3L, 1L, 2L), y = c(30, 10, 20), s = c("c", "a", "b"))
    e$tbl <- e$a[c("k", "y")]
    e$others <- function() e$a
  },
  "as.data.frame(matrix)" = function(e) {
    e$m <- matrix(c(3L, 1L, 2L, 30L, 10L, 20L), 3, dimnames = list(NULL, c("k", "y")))
    e$tbl <- as.data.frame(e$m)
    e$others <- function() e$m
  },
  "a table held in an environment and in a list" = function(e) {
    e$holder <- new.env()
    e$holder$t <- data.frame(k = c(3L, 1L, 2L), y = c(30, 10, 20))
    e$kept <- list(t = e$holder$t)
    e$kept$t$y <- e$kept$t$y + 0
    e$tbl <- e$kept$t
    e$others <- function() e$holder$t
  }
)

# Each call, and what the table must hold afterwards (k, y as doubles, and
# the names).
writing_calls <- list(
  "set_cols, whole column" = list(
    quote(set_cols(tbl, "y", 0L)), k = c(3, 1, 2), y = c(0, 0, 0)),
  "set_cols, by rows" = list(
    quote(set_cols(tbl, "k", 9L, rows = 2L)), k = c(3, 9, 2), y = c(30, 10, 20)),
  "set_cols, logical rows" = list(
    quote(set_cols(tbl, c("k", "y"), list(0L, 0L), rows = c(TRUE, NA, FALSE))),
    k = c(0, 1, 2), y = c(0, 10, 20)),
  "set_cols, add a column" = list(
    quote(set_cols(tbl, "z", 1)), k = c(3, 1, 2), y = c(30, 10, 20), z = TRUE),
  "set_cols, delete a column" = list(
    quote(set_cols(tbl, "y", NULL)), k = c(3, 1, 2), y = NULL),
  "set_key" = list(quote(set_key(tbl, "k")), k = c(1, 2, 3), y = c(10, 20, 30)),
  "reorder_rows" = list(quote(reorder_rows(tbl, c(2L, 3L, 1L))), k = c(1, 2, 3), y = c(10, 20, 30)),
  "native assign by rows" = list(
    quote(.Call("assign", tbl, 1L, 2L, NULL, 5, FALSE, NULL, NULL, 1L, PACKAGE = "korvane")),
    k = c(3, 1, 2), y = c(5, 10, 20)),
  "native reorder" = list(
    quote(.Call("reorder", tbl, c(2L, 3L, 1L), PACKAGE = "korvane")),
    k = c(1, 2, 3), y = c(10, 20, 30))
)

snapshot <- function(x) unserialize(serialize(x, NULL))

test_that("every writing call changes the table it was given and no other object", {
  for (case in names(sharing_cases)) {
    for (call in names(writing_calls)) {
      e <- new.env()
      sharing_cases[[case]](e)
      before <- snapshot(e$others())
      call_case <- writing_calls[[call]]
      label <- paste(case, "/", call)
      suppressWarnings(eval(call_case[[1L]], e))
      expect_identical(e$others(), before, info = label)
      expect_identical(as.numeric(e$tbl$k), call_case$k, info = label)
      if (is.null(call_case$y)) expect_false("y" %in% names(e$tbl), info = label)
      else expect_identical(as.numeric(e$tbl$y), call_case$y, info = label)
      if (isTRUE(call_case$z)) expect_identical(e$tbl$z, c(1, 1, 1), info = label)
    }
  }
})

test_that("a variable bound to the same table object sees every change", {
  tbl <- data.frame(k = c(3L, 1L, 2L), y = c(30, 10, 20))
  same <- tbl
  set_cols(tbl, "y", 0, rows = 1L)
  set_key(tbl, "k")
  expect_identical(same$y, c(10, 20, 0))
  expect_identical(attr(same, "sorted"), "k")
})

test_that("package data and locked bindings are refused before anything is written", {
  before <- snapshot(datasets::mtcars)
  refused <- list(
    quote(set_cols(mtcars, "mpg", 0, rows = 1L)),
    quote(set_cols(mtcars, "new", 1)),
    quote(set_key(mtcars, "cyl")),
    quote(reorder_rows(mtcars, rev(seq_len(32L)))),
    quote(set_cols(datasets::mtcars, "mpg", 0))
  )
  for (call in refused)
    expect_error(eval(call), "locked.*copy_table\\(", info = deparse(call))
  # Through functions' arguments too, however deep; another table of the
  # same name is not mistaken for the package's.
  write_first <- function(x) set_cols(x, "mpg", 0, rows = 1L)
  pass_on <- function(y) write_first(y)
  expect_error(write_first(mtcars), "locked")
  expect_error(pass_on(mtcars), "locked")
  own_copy <- function() {
    mtcars <- copy_table(mtcars)
    pass_on(mtcars)
    mtcars$mpg[1]
  }
  expect_identical(own_copy(), 0)
  expect_identical(datasets::mtcars, before)

  e <- new.env()
  e$t <- data.frame(k = c(2L, 1L))
  lockBinding("t", e)
  expect_error(evalq(set_key(t, "k"), e), "copy_table(t)", fixed = TRUE)
  expect_identical(e$t$k, c(2L, 1L))
  # copy_table() gives a table that can be changed.
  mine <- copy_table(mtcars)
  set_cols(mine, "mpg", 0, rows = 1L)
  expect_identical(mine$mpg[1], 0)
})

test_that("copy_table copies a data frame whose columns were all deleted, rows and all", {
  d <- data.frame(a = 1:3, b = letters[1:3])
  set_cols(d, c("a", "b"), NULL)
  copied <- copy_table(d)
  expect_identical(copied, d)
  set_cols(copied, "z", 1)
  expect_identical(copied$z, c(1, 1, 1))
  expect_identical(length(d), 0L)
})

test_that("package data reached through another variable, and locked bindings reached as env$name, are refused", {
  before <- lapply(list(mtcars = datasets::mtcars, iris = datasets::iris), snapshot)
  m <- mtcars
  inside <- function() {
    d <- iris
    set_key(d, "Sepal.Length")
  }
  e <- new.env()
  e$t <- data.frame(k = c(2L, 1L), v = c(1, 2))
  lockBinding("t", e)
  refused <- list(
    list(quote(set_key(m, "cyl")), "package data datasets::mtcars"),
    list(quote(reorder_rows(m, rev(seq_len(32L)))), "package data datasets::mtcars"),
    list(quote(set_cols(m, "mpg", 0, rows = 1L)), "package data datasets::mtcars"),
    list(quote(join_update(m, data.frame(cyl = 4, mpg = -1), "mpg", on = "cyl")),
         "package data datasets::mtcars"),
    list(quote(inside()), "package data datasets::iris"),
    list(quote(set_cols(e$t, "v", 0)), "locked"),
    list(quote(set_key(e[["t"]], "k")), "locked"),
    list(quote(join_update(e$t, data.frame(k = 1L, v = 9), "v", on = "k")), "locked")
  )
  for (case in refused)
    expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE, info = deparse(case[[1L]]))
  expect_identical(lapply(list(mtcars = datasets::mtcars, iris = datasets::iris), snapshot), before)
  expect_identical(e$t$v, c(1, 2))
  # A copy is the caller's own.
  m <- copy_table(m)
  set_cols(m, "mpg", 0, rows = 1L)
  expect_identical(m$mpg[1], 0)
})

test_that("package data stays refused when its namespace is loaded again", {
  skip_if_not_installed("MASS")
  loadNamespace("MASS")
  b <- MASS::Boston
  expect_error(set_cols(b, "crim", -1, rows = 1L), "package data MASS::Boston", fixed = TRUE)
  if (!isNamespaceLoaded("MASS") || !is.null(tryCatch(unloadNamespace("MASS"), error = function(e) NULL)))
    skip("MASS could not be unloaded here")
  loadNamespace("MASS")
  b <- MASS::Boston
  before <- b$crim[1L]
  expect_error(set_cols(b, "crim", -1, rows = 1L), "package data MASS::Boston", fixed = TRUE)
  expect_identical(MASS::Boston$crim[1L], before)
})

test_that("columns added to a table named as an element of a variable reach it", {
  e <- new.env()
  e$t <- keyed(data.frame(k = 1:3), "k")
  tables <- list(a = list(t = keyed(data.frame(k = 1:3), "k")))
  calls <- list(
    list(quote(set_cols(e$t, "w", 5)), quote(e$t), "w"),
    list(quote(join_update(e$t, data.frame(k = 2L, u = "x"), "u")), quote(e$t), "u"),
    list(quote(set_cols(tables$a$t, "w", 5)), quote(tables$a$t), "w"),
    list(quote(set_cols(tables[["a"]][["t"]], "z", 6)), quote(tables[["a"]][["t"]]), "z")
  )
  for (case in calls) {
    eval(case[[1L]])
    expect_true(case[[3L]] %in% names(eval(case[[2L]])), info = deparse(case[[1L]]))
  }
  expect_identical(e$t$u, c(NA, "x", NA))
  expect_identical(names(tables$a$t), c("k", "w", "z"))

  # From a frame below the one holding the variable, the variable is rebound
  # where `<<-` finds it; a replacement made in the inner frame would give
  # the new columns to a copy there. Each table starts without room, so the
  # columns can only reach it by the rebinding.
  inner <- list(
    list(quote(local(set_cols(tables$a$t, "v", 7))), "v"),
    list(quote(local(set_cols(tables[["a"]][["t"]], c("v", "w"), list(7, 8)))), "w"),
    list(quote(local(join_update(tables[["a"]][["t"]], data.frame(k = 3L, j = 1L), "j"))), "j")
  )
  for (case in inner) {
    tables <- list(a = list(t = keyed(data.frame(k = 1:3), "k")))
    eval(case[[1L]])
    expect_true(case[[2L]] %in% names(tables$a$t), info = deparse(case[[1L]]))
    expect_identical(tables$a$t$k, 1:3, info = deparse(case[[1L]]))
  }
})

# ---- names, row names, levels ----------------------------------------------

test_that("attribute vectors shared with other objects are not changed under them", {
  nm <- c("p", "q", "r")
  d <- stats::setNames(list(1:2, 3:4, 5:6), nm)
  set_cols(d, "q", NULL)
  expect_identical(nm, c("p", "q", "r"))
  expect_identical(names(d), c("p", "r"))

  lev <- c("a", "b")
  f <- factor(c("a", "b"), levels = lev)
  tbl <- data.frame(f = f)
  set_cols(tbl, "f", "c", rows = 1L)
  expect_identical(levels(f), c("a", "b"))
  expect_identical(as.character(f), c("a", "b"))
  expect_identical(as.character(tbl$f), c("c", "b"))
})

test_that("set_key and reorder_rows move row names with their rows", {
  cases <- list(
    character = data.frame(cyl = c(6L, 4L, 8L), row.names = c("Mazda RX4", "Datsun 710", "Hornet")),
    integer = data.frame(cyl = c(6L, 4L, 8L))[c(3L, 1L, 2L), , drop = FALSE],
    automatic = data.frame(cyl = c(6L, 4L, 8L))
  )
  for (name in names(cases)) {
    d <- copy_table(cases[[name]])
    expected <- d[order(d$cyl), , drop = FALSE]
    if (name == "automatic") rownames(expected) <- NULL
    set_key(d, "cyl")
    expect_identical(attributes(d)[c("names", "row.names")],
                     attributes(expected)[c("names", "row.names")], info = name)
    d <- copy_table(cases[[name]])
    reorder_rows(d, c(3L, 1L, 2L))
    expected <- cases[[name]][c(3L, 1L, 2L), , drop = FALSE]
    if (name == "automatic") rownames(expected) <- NULL
    expect_identical(row.names(d), row.names(expected), info = name)
  }
  expect_identical(.row_names_info(cases$automatic), -3L)
})

test_that("set_key and reorder_rows move the labels of a column's cells with their rows", {
  labelled <- list(
    "a named vector" = c(p = 3L, q = 1L, r = 2L),
    "a one-column matrix" = matrix(c(3L, 1L, 2L), 3L, dimnames = list(c("p", "q", "r"), "m")),
    "a matrix with a shared row label vector" = local({
      m <- matrix(c(3, 1, 2), 3L)
      rownames(m) <- c("p", "q", "r")
      m
    }),
    "a one-dimensional array" = array(c(3L, 1L, 2L), 3L, dimnames = list(c("p", "q", "r"))),
    "a one-column matrix without row labels" = matrix(c(3L, 1L, 2L), 3L, dimnames = list(NULL, "m"))
  )
  for (name in names(labelled)) {
    col <- labelled[[name]]
    rows <- c(2L, 3L, 1L)
    expected <- if (is.matrix(col)) col[rows, , drop = FALSE] else col[rows]
    tbl <- list(g = c(3, 1, 2), v = col)
    set_key(tbl, "g")
    expect_identical(tbl$v, expected, info = name)
    tbl <- list(g = c(3, 1, 2), v = col)
    reorder_rows(tbl, rows)
    expect_identical(tbl$v, expected, info = name)
    # The column the table was built from keeps its own labels.
    expect_identical(labelled[[name]], col, info = name)
  }
})

# ---- group_eval: j values never alias the group buffers -----------------

test_that("values j returns or keeps hold each group's own rows", {
  d <- data.frame(g = c(1L, 2L, 2L, 3L, 3L, 3L), a = 1:6)
  per_group <- split(d$a, d$g)
  cases <- list(
    "list(a)" = list(quote(list(v = list(a))), unname(per_group)),
    "list(.SD)" = list(quote(list(v = list(.SD))), lapply(unname(per_group), function(a) list(a = a))),
    "list(.N)" = list(quote(list(v = list(.N))), list(1L, 2L, 3L)),
    "list(.BY)" = list(quote(list(v = list(.BY))), lapply(1:3, function(g) list(g = g)))
  )
  for (name in names(cases)) {
    res <- eval(bquote(group_eval(d, "g", .(cases[[name]][[1L]]))))
    expect_identical(res$v, cases[[name]][[2L]], info = name)
  }
  kept <- list()
  group_eval(d, "g", {
    kept[[length(kept) + 1L]] <<- a
    list(n = .N)
  })
  expect_identical(kept, unname(per_group))
})

# ---- native entry points ---------------------------------------------------

test_that("setattrib refuses R's shared constants and growVector is not a .Call routine", {
  # Scalar comparisons hand out the session's own TRUE and FALSE.
  for (constant in list(1 == 1, 1 == 2, NULL))
    expect_error(kv_call("setattrib", constant, "names", "oops"), "shared constants")
  expect_null(names(2 == 2))
  expect_null(names(2 == 3))
  expect_error(.Call("growVector", 1:3, 5L, PACKAGE = "korvane"), "not available")
  # Every registered entry point is still found by its plain name.
  for (name in c("setSizes", "setattrib", "copy", "dogroups", "assign", "binarysearch",
                 "sortedintegermatch", "sortedstringmatch", "reorder", "duplist",
                 "countingcharacterorder", "readfile"))
    expect_true(is.loaded(name, PACKAGE = "korvane", type = "Call"), info = name)
})

# ---- owned columns are still written in place ------------------------------

address_of <- function(x) .Internal(address(x))

test_that("a column the table owns is written in place, and added columns grow the list in place", {
  tbl <- data.frame(k = c(3L, 1L, 2L), y = c(30, 10, 20))
  # The first write gives each column a copy of the table's own (data.frame()
  # leaves its arguments shared); from then on the very same vector is written.
  set_cols(tbl, c("k", "y"), list(4L, 40), rows = 1L)
  k_at <- address_of(tbl$k)
  y_at <- address_of(tbl$y)
  for (i in 1:3) set_cols(tbl, "y", i, rows = i)
  set_cols(tbl, "k", 7L)
  reorder_rows(tbl, c(3L, 2L, 1L))
  expect_identical(address_of(tbl$k), k_at)
  expect_identical(address_of(tbl$y), y_at)
  expect_identical(tbl$y, c(3, 2, 1))

  # Adding a column copies the list once, with room to spare; the next
  # additions lengthen that very list.
  set_cols(tbl, "c1", 0)
  list_at <- address_of(tbl)
  for (name in sprintf("c%d", 2:40)) set_cols(tbl, name, 0)
  expect_identical(address_of(tbl), list_at)
  expect_identical(names(tbl), c("k", "y", sprintf("c%d", 1:40)))
  expect_identical(tbl$c40, c(0, 0, 0))

test_that("calls that only read a table leave its columns its own, so the next write is in place", {
  # R counts every list that holds a column and never counts down a list
  # that is dropped: a reading call that left one behind would make the next
  # write copy the whole column.
  fresh <- function() {
    tbl <- data.frame(k = 6:1, g = c("a", "b", "a", "b", "c", "c"), z = as.numeric(1:6),
                      w = 1:6, h = c(0.5, 1.5, 0.5, 1.5, 2.5, 2.5), stringsAsFactors = FALSE)
    set_key(tbl, "k")  # the rows move, so every column is the table's own
    tbl
  }
  i <- data.frame(k = c(2L, 9L), z = c(20, 90))
  reads <- list(
    "sum by a character key" = function(tbl) group_eval(tbl, "g", list(s = sum(z))),
    "sum by an integer key" = function(tbl) group_eval(tbl, "w", list(s = sum(z))),
    "aggregates sharing a pass" = function(tbl) group_eval(tbl, "g", list(s = sum(w), m = max(w), n = min(z))),
    "median, cor and edges" = function(tbl) group_eval(tbl, "g", list(m = median(z), r = cor(z, w), f = z[1L])),
    "two keys" = function(tbl) group_eval(tbl, c("g", "w"), list(m = median(z), s = sum(z))),
    # A key with fractions is grouped through a row order, not counted.
    "median and top values through a row order" =
      function(tbl) group_eval(tbl, "h", list(m = median(z), t = sd(w))),
    "key_lookup" = function(tbl) key_lookup(tbl, i),
    "key_join" = function(tbl) key_join(tbl, i),
    "key_join rolling" = function(tbl) key_join(tbl, data.frame(k = 2.5), roll = "forward"),
    "join_update of another column" = function(tbl) join_update(tbl, i, "z"),
    "write_delimited" = function(tbl) write_delimited(tbl, tempfile())
  )
  for (name in names(reads)) {
    for (col in c("k", "g", "z", "w")) {
      tbl <- fresh()
      reads[[name]](tbl)
      at <- address_of(.subset2(tbl, col))
      set_cols(tbl, col, .subset2(tbl, col)[3L], rows = 2L)
      expect_identical(address_of(.subset2(tbl, col)), at, info = paste(name, col))
    }
  }
  # A list the calls built held the columns; the table still has them all.
  tbl <- fresh()
  for (read in reads) read(tbl)
  expect_identical(tbl$z, c(6, 20, 4, 3, 2, 1))
})
})

test_that("keys set on ordered rows and groups evaluated per group leave the columns the table's own", {
  # order() and the class methods of `[` keep hold of what they are given
  # past the call; a key column or classed column handed to them whole
  # looked shared from then on, and its next in-place write copied it.
  fresh <- function() {
    tbl <- data.frame(k = 1:6, g = c("b", "a", "b", "a", "c", "c"), z = c(6, 5, 4, 3, 2, 1),
                      f = factor(c("x", "y", "x", "y", "z", "z")),
                      d = as.Date("2024-01-01") + 0:5, stringsAsFactors = FALSE)
    reorder_rows(tbl, 6:1)
    reorder_rows(tbl, 6:1)  # rows moved back, so every column is the table's own
    tbl
  }
  writes <- list(k = 9L, g = "q", z = 0.5, f = "y", d = "2000-02-29")
  calls <- list(
    "set_key on rows in order" = function(tbl) set_key(tbl, "k"),
    "set_key on two columns in order" = function(tbl) set_key(tbl, c("k", "g")),
    "set_key on a date column in order" = function(tbl) set_key(tbl, "d"),
    "set_key moving the rows" = function(tbl) set_key(tbl, "z"),
    "per group by a character key" = function(tbl) group_eval(tbl, "g", list(paste(z))),
    "per group by an integer key" = function(tbl) group_eval(tbl, "k", list(paste(z))),
    "per group by a double key" = function(tbl) group_eval(tbl, "z", list(paste(k))),
    "per group by a factor key" = function(tbl) group_eval(tbl, "f", list(paste(z))),
    "per group by a date key" = function(tbl) group_eval(tbl, "d", list(paste(z))),
    "per group, every level" = function(tbl) group_eval(tbl, "f", list(paste(z)), drop = FALSE),
    ".SD of classed columns" = function(tbl) group_eval(tbl, "g", .SD),
    "NULL for every group" = function(tbl) group_eval(tbl, "g", NULL)
  )
  for (name in names(calls)) {
    for (col in names(writes)) {
      tbl <- fresh()
      calls[[name]](tbl)
      expected <- .subset2(tbl, col)
      expected[2L] <- writes[[col]]
      at <- address_of(.subset2(tbl, col))
      set_cols(tbl, col, writes[[col]], rows = 2L)
      expect_identical(address_of(.subset2(tbl, col)), at, info = paste(name, col))
      expect_identical(.subset2(tbl, col), expected, info = paste(name, col))
    }
  }
  # A key that moves the rows permutes the table's own columns where they are.
  for (key in list("z", "g", c("f", "z"))) {
    tbl <- fresh()
    before <- lapply(names(tbl), function(col) address_of(.subset2(tbl, col)))
    # Built from a table of its own: `[` would leave this one's columns held.
    model <- fresh()
    expected <- model[do.call(order, unname(lapply(key, function(col) as.vector(model[[col]])))), ]
    rownames(expected) <- NULL
    set_key(tbl, key)
    after <- lapply(names(tbl), function(col) address_of(.subset2(tbl, col)))
    expect_identical(after, before, info = paste(key, collapse = ", "))
    expect_identical(unclass(tbl)[names(tbl)], unclass(expected)[names(tbl)], info = paste(key, collapse = ", "))
  }
  # The groups are those of base R, the first group's classed columns included.
  tbl <- fresh()
  by_g <- group_eval(tbl, "g", list(f = f, d = d))
  rows <- order(tbl$g)
  expect_identical(by_g$f, tbl$f[rows])
  expect_identical(by_g$d, tbl$d[rows])
  expect_identical(group_eval(tbl, "d", .N)$d, tbl$d)
})

test_that("join_update leaves the columns of i i's own", {
  # A column of i stored back, unconverted, into the list of values to write
  # was held by R's replacement call once the call was over, and i's next
  # in-place write copied it.
  fresh_i <- function() {
    i <- data.frame(k = c(2L, 9L), n = c(20L, 90L), d = as.Date("2020-01-01") + 0:1, s = c("b", "z"),
                    stringsAsFactors = FALSE)
    reorder_rows(i, 2:1)
    reorder_rows(i, 2:1)
    i
  }
  x <- data.frame(k = 1:3, n = c(1, 2, 3), d = as.Date("2024-01-01") + 0:2, s = c("a", "b", "c"),
                  stringsAsFactors = FALSE)
  set_key(x, "k")
  writes <- list(k = 5L, n = 7L, d = as.Date("2000-01-01"), s = "q")
  updates <- list(c("n", "d", "s"), "n", "d", "s", c("n", "added"))
  for (cols in updates) {
    i <- fresh_i()
    from <- ifelse(cols == "added", "s", cols)
    target <- copy_table(x)
    join_update(target, i, cols, from = from)
    expect_identical(target$n, if ("n" %in% cols) c(1, 20, 3) else c(1, 2, 3), info = paste(cols, collapse = ", "))
    for (col in names(writes)) {
      expected <- .subset2(i, col)
      expected[2L] <- writes[[col]]
      at <- address_of(.subset2(i, col))
      set_cols(i, col, writes[[col]], rows = 2L)
      expect_identical(address_of(.subset2(i, col)), at, info = paste(paste(cols, collapse = ", "), col))
      expect_identical(.subset2(i, col), expected, info = paste(paste(cols, collapse = ", "), col))
    }
  }
})

test_that("the table-check entry points survive arguments the R functions never pass", {
  expect_survives("table checks", hostile_cases(
    "tablecheck of a named vector" = kv_call("tablecheck", c(a = 1, b = 2), "tbl"),
    "tablecheck without a name" = kv_call("tablecheck", list(a = 1), 1L),
    "tablecheck of names too short" = kv_call("tablecheck", structure(list(1, 2), names = "a"), "tbl"),
    "keyinorder of a vector" = kv_call("keyinorder", 1:3, 1L, 0L),
    "keyinorder out of range" = kv_call("keyinorder", list(a = 1:3), 5L, 0L),
    "keyinorder of strings as integers" = kv_call("keyinorder", list(a = c("b", "a")), 1L, 0L),
    "keyinorder with a bad kind" = kv_call("keyinorder", list(a = 1:3), 1L, 9L),
    "keyinorder with kinds too short" = kv_call("keyinorder", list(a = 1:3, b = 1:3), 1:2, 0L),
    "firstunmovable of a vector" = kv_call("firstunmovable", 1:3),
    "bindinglocked of a string" = kv_call("bindinglocked", "mtcars", globalenv(), mtcars, NULL),
    "bindinglocked with odd frames" = kv_call("bindinglocked", quote(x), globalenv(), 1, 1:3)
  ))
})

test_that("values converted into a classed column leave the column the table's own", {
  # The conversions run S3 methods, whose frames can outlive the call; a
  # column bound where they were called stayed counted as shared, so every
  # write of text into a date column copied the whole column.
  at <- as.POSIXct("2020-01-02 03:04:05", tz = "UTC")
  cases <- list(
    list(col = as.Date("2021-05-06") + 0:2, value = "2000-02-29"),
    list(col = as.Date("2021-05-06") + 0:2, value = at),
    list(col = at + 0:2, value = "2022-01-01 10:00:00"),
    list(col = at + 0:2, value = as.Date("2022-01-01")),
    list(col = at + 0:2, value = as.POSIXlt(at)),
    list(col = as.difftime(1:3 + 0, units = "hours"), value = as.difftime(30, units = "mins")),
    list(col = c(3L, 1L, 2L), value = "12"),
    list(col = factor(c("a", "b", "a")), value = "c")
  )
  if (requireNamespace("bit64", quietly = TRUE))
    cases <- c(cases, list(list(col = bit64::as.integer64(1:3), value = "9"),
                           list(col = bit64::as.integer64(1:3), value = 9)))
  for (case in cases) {
    tbl <- data.frame(k = 1:3)
    tbl$v <- case$col
    reorder_rows(tbl, c(3L, 2L, 1L))  # the rows move, so the columns are the table's own
    at_first <- address_of(tbl$v)
    set_cols(tbl, "v", case$value, rows = 2L)
    set_cols(tbl, "v", case$value, rows = 3L)
    expect_identical(address_of(tbl$v), at_first, info = deparse(case$value))
  }
})

test_that("tables the reading calls return own their new columns, so the first write is in place", {
  # A result built from a list its maker still held was copied once more to
  # be named and classed; that copy left every column counted as shared.
  x <- data.frame(k = c(3L, 1L, 2L, 2L), a = c(1, 2, 3, 4), s = c("u", "v", "w", "x"))
  set_key(x, "k")
  i <- data.frame(k = c(2L, 3L, 9L), b = c(1, 2, 3))
  results <- list(
    "key_join" = list(function() key_join(x, i), c("a", "s")),
    "key_join inner" = list(function() key_join(x, i, how = "inner"), c("k", "b", "a", "s")),
    "key_lookup" = list(function() key_lookup(x, i), c("first", "last")),
    "group_eval, whole columns" = list(function() group_eval(x, "k", list(v = a, w = s)), c("k", "v", "w")),
    "group_eval, .SD" = list(function() group_eval(x, "k", .SD), c("k", "a", "s")),
    "group_eval, an expression" = list(function() group_eval(x, "k", list(q = a * 2)), c("k", "q")),
    "group_eval, native aggregates" = list(function() {
      group_eval(x, "k", list(t = sum(a), n = .N, m = median(a), f = s[1L], u = length(unique(a))))
    }, c("k", "t", "n", "m", "f", "u")),
    "read_delimited" = list(function() {
      read_delimited(text = c("n,d,s,t,f", "1,2024-01-01,x,2024-01-01T00:00:01Z,u",
                              "2,2024-01-02,y,2024-01-01T00:00:02Z,v"),
                     col_types = c(f = "factor"))
    }, c("n", "d", "s", "t", "f"))
  )
  before <- snapshot(list(x, i))
  for (name in names(results)) {
    for (col in results[[name]][[2L]]) {
      res <- results[[name]][[1L]]()
      expected <- snapshot(res)
      expected[[col]][1L] <- expected[[col]][2L]
      value <- snapshot(.subset2(res, col))[2L]
      at <- address_of(.subset2(res, col))
      set_cols(res, col, value, rows = 1L)
      expect_identical(address_of(.subset2(res, col)), at, info = paste(name, col))
      expect_identical(res, expected, info = paste(name, col))
    }
  }
  # Columns of i a join passes through whole stay i's: written, they are copied.
  res <- key_join(x, data.frame(k = 1:3, b = c(1, 2, 3)), mult = "first")
  set_cols(res, "b", 0, rows = 1L)
  expect_identical(res$b, c(0, 2, 3))
  expect_identical(list(x, i), before)
})

test_that("a join of tibbles gives a tibble", {
  skip_if_not_installed("tibble")
  x <- data.frame(k = 1:2, a = c(1, 2))
  set_key(x, "k")
  res <- key_join(x, tibble::tibble(k = 2L))
  expect_s3_class(res, "tbl_df")
  expect_identical(as.data.frame(res), data.frame(k = 2L, a = 2))
})
