# Helpers for the assignment tests: a call wrapper with the package's usual
# argument shapes, a table maker, and object identity. The scratch-slot
# window comes from helper-ordering.R.

# revcolorder defaults to what the package's R code passes: the positions of
# cols by decreasing column number.
kv_assign <- function(kv, cols, rhs, rownums = NULL, newcolnames = NULL,
                      dropkey = FALSE, varsym = NULL, rho = NULL,
                      revcolorder = order(cols, decreasing = TRUE)) {
  kv_call("assign", kv, rownums, as.integer(cols), newcolnames, rhs, dropkey,
          varsym, rho, as.integer(revcolorder))
}

# A table as the package builds it: a named list with class and row names.
make_table <- function(...) {
  columns <- list(...)
  structure(columns, class = c("korvane", "data.frame"),
            row.names = .set_row_names(length(columns[[1]])))
}

# Are x and y one object? tracemem reports an object's address.
same_object <- function(x, y) {
  on.exit({
    untracemem(x)
    untracemem(y)
  })
  identical(tracemem(x), tracemem(y))
}
