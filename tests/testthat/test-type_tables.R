test_that("the tables are empty until setSizes runs, then hold the five types", {
  skip_if_not_installed("callr")
  observed <- in_fresh_r(function() {
    library(korvane)
    before <- list(set = shim_sizes_set(), sizes = shim_sizes(), names = shim_typename())
    .Call("setSizes", PACKAGE = "korvane")
    after <- list(set = shim_sizes_set(), sizes = shim_sizes(), names = shim_typename())
    list(before = before, after = after)
  })

  expect_identical(observed$before$set, 0L)
  expect_identical(observed$before$sizes, integer(32))
  expect_identical(observed$before$names, character(20))

  expected_sizes <- integer(32)
  expected_sizes[c(10, 13, 14, 16, 19) + 1] <- c(4L, 4L, 8L, 8L, 8L)
  expected_names <- character(20)
  expected_names[c(10, 13, 14, 16, 19) + 1] <- c("logical", "integer", "numeric", "character", "list")
  expect_identical(observed$after$set, 1L)
  expect_identical(observed$after$sizes, expected_sizes)
  expect_identical(observed$after$names, expected_names)
})

test_that("setSizes returns NULL and a second call changes nothing", {
  expect_null(kv_call("setSizes"))
  first <- list(shim_sizes(), shim_typename(), shim_sizes_set())
  expect_null(kv_call("setSizes"))
  expect_identical(list(shim_sizes(), shim_typename(), shim_sizes_set()), first)
})
