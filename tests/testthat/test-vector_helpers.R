test_that("growVector copies the cells into a longer vector without attributes", {
  kv_call("setSizes")
  x <- c(a = 1L, b = 2L, c = 3L)
  grown <- grow_vector(x, 5)
  expect_identical(typeof(grown), "integer")
  expect_length(grown, 5)
  expect_identical(grown[1:3], 1:3)
  expect_null(attributes(grown))
  expect_identical(x, c(a = 1L, b = 2L, c = 3L))

  same <- grow_vector(factor(c("u", "v")), 2)
  expect_identical(same, 1:2)

  cases <- list(
    logical = c(TRUE, NA, FALSE),
    double = c(1.5, NA, -Inf),
    character = c("x", NA, "\u00e9"),
    list = list(1, "a", NULL),
    altrep = 1:4
  )
  for (name in names(cases)) {
    original <- cases[[name]]
    grown <- grow_vector(original, length(original) + 2)
    expect_identical(typeof(grown), typeof(original), info = name)
    expect_identical(grown[seq_along(original)], original, info = name)
  }
})

test_that("growVector of strings shares the cached string objects", {
  kv_call("setSizes")
  x <- c("alpha", "beta")
  grown <- grow_vector(x, 3)
  expect_identical(grown[1:2], x)
  expect_true(all(same_string_objects(grown, x)))
})

test_that("growVector of a type without a cell width copies nothing", {
  kv_call("setSizes")
  grown <- grow_vector(complex(real = 1:2, imaginary = 0), 4)
  expect_identical(typeof(grown), "complex")
  expect_length(grown, 4)
  expect_identical(typeof(grow_vector(as.raw(1:3), 3)), "raw")
})

test_that("setattrib changes the object every holder sees and returns it", {
  a <- list(x = 1:3)
  b <- a
  kv_call("setattrib", a, "sorted", "x")
  expect_identical(attr(a, "sorted"), "x")
  expect_identical(attr(b, "sorted"), "x")
})

test_that("copy returns an independent deep copy", {
  table <- list(x = c(1L, 2L), y = c("a", "b"))
  copied <- kv_call("copy", table)
  expect_identical(copied, table)
  kv_call("setattrib", copied[["x"]], "note", "changed")
  kv_call("setattrib", copied, "sorted", "x")
  expect_null(attr(table, "sorted"))
  expect_null(attr(table[["x"]], "note"))
})

test_that("room left behind a result trimmed in place holds missing values", {
  # dogroups trims its columns in place; R lengthens such a vector in place
  # when a user assigns past its end, and then shows the room behind it.
  a <- group_query_args(list(g = c(1L, 1L, 1L), v = c(1.5, 2, 3)), "g",
                        quote(list(s = v, t = as.character(v), l = as.list(v))),
                        allocrows = 50L)
  result <- run_dogroups(a)
  result[[1]][6] <- 9L
  result[[2]][6] <- 9
  result[[3]][6] <- "z"
  result[[4]][6] <- list("z")
  expect_identical(result[[1]], c(1L, 1L, 1L, NA, NA, 9L))
  expect_identical(result[[2]], c(1.5, 2, 3, NA, NA, 9))
  expect_identical(result[[3]], c("1.5", "2", "3", NA, NA, "z"))
  expect_identical(result[[4]], list(1.5, 2, 3, NULL, NULL, "z"))
})

test_that("growVector works before setSizes and its list keeps the cells' reference counts", {
  skip_if_not_installed("callr")
  first <- in_fresh_r(function() {
    library(korvane)
    list(grown = grow_vector(c(1.5, 2.5), 3)[1:2])
  })
  expect_identical(first$grown, c(1.5, 2.5))

  # The grown list counts as holding its cells, so an R-level change through
  # it copies the cell first and the original list keeps its values.
  x <- list(c(1, 2), "a")
  grown <- grow_vector(x, 3)
  grown[[1]][1] <- 99
  expect_identical(x[[1]], c(1, 2))
  expect_identical(grown[[1]], c(99, 2))
})
