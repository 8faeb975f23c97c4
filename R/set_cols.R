# Assignment by reference: writes values into columns and rows of a table,
# adds and deletes columns, without copying the table. Every argument and
# every value is checked and converted here, before the library writes a
# cell, so a call either does all it was asked or changes nothing.

set_cols <- function(tbl, cols, value, rows = NULL) {
  # The other arguments are evaluated before the table, as R evaluates the
  # value of a replacement before its target: code in them may change the
  # table (delete or add columns, rebind the variable), and the checks below
  # must see the table it leaves.
  if (!missing(cols)) force(cols)
  if (!missing(value)) force(value)
  force(rows)
  # A data frame whose columns were all deleted still has its rows, and
  # takes new columns as in R; every other table needs a column.
  columnless <- is_columnless_frame(tbl)
  if (!columnless) check_table(tbl)
  caller_variable <- substitute(tbl)
  check_changeable(tbl, caller_variable, parent.frame())
  shape <- table_shape(tbl, caller_variable, parent.frame())
  if (missing(value)) fail("`value` is missing; use NULL to delete columns")
  col_names <- names(tbl)
  ncol <- length(tbl)
  if (length(cols) == 0L) fail("`cols` must name at least one column")
  if (is.character(cols)) {
    if (anyNA(cols) || !all(nzchar(cols))) fail("`cols` must not hold NA or empty names")
    if (anyDuplicated(cols)) fail("`cols` names column '%s' more than once", cols[anyDuplicated(cols)])
    positions <- match(cols, col_names)
    added <- is.na(positions)
    positions[added] <- ncol + seq_len(sum(added))
    new_names <- cols[added]
    target_names <- cols
  } else {
    positions <- column_positions(tbl, cols, "cols")
    added <- rep(FALSE, length(positions))
    new_names <- character(0)
    target_names <- col_names[positions]
  }
  if (is.null(value) && any(added))
    fail("`value` is NULL, which deletes columns, but the table has no column %s",
         paste0("'", new_names, "'", collapse = ", "))
  nrow <- table_rows(tbl)
  if (!is.null(rows)) {
    if (is.null(value)) fail("`value` is NULL, which deletes whole columns; leave `rows` out")
    rows <- row_numbers(rows, nrow)
    # An empty row set writes nothing; the library would read it as whole columns.
    if (length(rows) == 0L) return(invisible(tbl))
    if (any(added))
      fail("`rows` cannot be given while adding column %s; add the whole column first, then write rows of it",
           paste0("'", new_names, "'", collapse = ", "))
  } else {
    rows <- integer(0)
  }
  values <- column_values(tbl, target_names, added,
                          value, positions, if (length(rows)) length(rows) else nrow,
                          length(rows) > 0L)
  check_groups_kept(tbl, target_names[!added])
  key <- table_key(tbl)
  # A key naming a column the table lacks (base R's `$<-` keeps the key
  # when it deletes a key column) would seem to hold for a new column of
  # that name, in whatever order its rows are.
  drop_key <- !is.null(key) && any(target_names %in% key)
  expr <- caller_variable
  check_shape_kept(tbl, shape, expr, parent.frame())
  if (columnless) {
    result <- first_columns(tbl, new_names, values, nrow)
    if (is.symbol(expr)) rebind_variable(expr, result, parent.frame())
    rebind_element(expr, tbl, result, parent.frame())
    return(invisible(result))
  }
  if (!is.symbol(caller_variable)) caller_variable <- NULL
  column_order <- if (length(positions) == 1L) 1L else order(positions, decreasing = TRUE)
  # Columns added to a list without room are in the new list only: an
  # interrupt between the write and the rebinding would lose them for a
  # table named as an element (env$tbl); R takes it once both are done.
  suspendInterrupts({
    result <- .Call("assign", tbl, rows, positions, if (length(new_names)) new_names,
                    values, drop_key, caller_variable, parent.frame(), column_order,
                    PACKAGE = "korvane")
    rebind_element(expr, tbl, result, parent.frame())
  })
  invisible(result)
}

is_columnless_frame <- function(tbl) {
  typeof(tbl) == "list" && length(tbl) == 0L && is.data.frame(tbl)
}

# The columns added to a data frame that had none, as a new table with the
# frame's attributes (its row names and class); only new whole columns reach
# here, every one checked. A recorded key named columns it no longer has.
first_columns <- function(tbl, col_names, values, nrow) {
  for (k in seq_along(values))
    if (length(values[[k]]) != nrow) values[k] <- list(rep_len(values[[k]], nrow))
  kept <- attributes(tbl)
  kept <- kept[!names(kept) %in% c("names", "sorted", "row.names")]
  attributes(values) <- c(list(names = col_names), kept)
  # In their stored form: automatic row names read back as 1:n would be
  # set as names the caller gave.
  attr(values, "row.names") <- .row_names_info(tbl, 0L)
  values
}

# Rebinds a variable where R's `<<-` would find it from env (the library
# does the same for tables that have columns).
rebind_variable <- function(sym, value, env) {
  assign(as.character(sym), value, envir = variable_home(as.character(sym), env))
  invisible()
}

# The frame holding the variable as seen from env: env itself, an enclosing
# frame, or the global environment when none has it (where `<<-` would
# create it).
variable_home <- function(name, env) {
  while (!identical(env, emptyenv()) && !exists(name, envir = env, inherits = FALSE))
    env <- parent.env(env)
  if (identical(env, emptyenv())) globalenv() else env
}

# A grouped tibble records which rows form each group of its grouping
# columns; a write into one of them leaves that record wrong, and every
# grouped summary after it would be wrong too.
check_groups_kept <- function(tbl, names) {
  groups <- attr(tbl, "groups", exact = TRUE)
  if (!inherits(tbl, "grouped_df") || !is.list(groups)) return(invisible())
  touched <- intersect(names, setdiff(names(groups), ".rows"))
  if (length(touched))
    fail("column '%s' groups the tibble (dplyr's group_by()), whose record of the groups a write would leave wrong; ungroup it first",
         touched[1L], frames_up = 2L)
  invisible()
}

# Columns added to a table without room for them land in a new list, which
# the library rebinds when the caller named the table by a variable. A
# table named as an element of one (e$tbl, tables[["a"]], lst$a$b) is
# rebound here the way R's own replacement would do it, in the frame that
# holds the variable (where `<<-` finds it, as for a table named by a
# variable): made in the caller's frame, the replacement would give the new
# columns to a local copy of a list from an enclosing frame. Other
# expressions get only the returned result.
rebind_element <- function(expr, old, new, env) {
  if (is.symbol(expr) || identical(old, new)) return(invisible())
  root <- element_root(expr)
  if (is.null(root)) return(invisible())
  home <- variable_home(as.character(root), env)
  # A locked binding cannot take the replacement, and the table is written
  # by now: the caller's frame gets it instead.
  if (exists(as.character(root), envir = home, inherits = FALSE) &&
      bindingIsLocked(as.character(root), home)) home <- env
  eval(call("<-", expr, new), home)
  invisible()
}

# The variable at the root of an element expression whose indices are
# literal (e$a, x[["a"]], x[[2]], lst$a$b), or NULL for any other expression.
element_root <- function(expr) {
  while (is.call(expr) && length(expr) == 3L &&
         (identical(expr[[1L]], quote(`$`)) || identical(expr[[1L]], quote(`[[`)))) {
    index <- expr[[3L]]
    if (!(is.symbol(index) && identical(expr[[1L]], quote(`$`))) &&
        !((is.character(index) || is.numeric(index)) && length(index) == 1L))
      return(NULL)
    expr <- expr[[2L]]
  }
  if (is.symbol(expr)) expr
}

# 1-based row numbers from positions or a logical row mask, every one a row.
# A mask's NA selects nothing, as in x[m] <- v.
row_numbers <- function(rows, nrow) {
  if (is.logical(rows)) {
    if (length(rows) != nrow)
      fail("a logical `rows` must have one element per row (%.0f), not %.0f", nrow, length(rows),
           frames_up = 2L)
    return(which(rows))
  }
  if (!is.numeric(rows) || is.factor(rows))
    fail("`rows` must be row numbers or a logical row mask, not %s", describe_class_or_type(rows),
         frames_up = 2L)
  checked <- checked_row_numbers(rows, nrow)
  if (is.null(checked))
    fail("`rows` must hold whole row numbers between 1 and %.0f%s", min(nrow, .Machine$integer.max),
         if (nrow > .Machine$integer.max) sprintf(" (rows past it, of the table's %.0f, cannot be named)", nrow) else "",
         frames_up = 2L)
  checked
}

# One value per target column, checked and converted to what the library
# writes, as a list the library reads element by element (a NULL element
# deletes its column). `cells` is the number of cells written per column;
# `by_rows` says whether they are listed rows rather than whole columns.
column_values <- function(tbl, names, is_new, value, positions, cells, by_rows) {
  n <- length(positions)
  nrow <- table_rows(tbl)
  # Broken-down times are a list underneath, but one value: their times
  # are not one per column.
  if (inherits(value, "POSIXlt")) value <- as.POSIXct(value)
  per_column <- is.list(value) && (n >= 2L || length(value) == 1L)
  if (per_column) {
    if (length(value) == 0L)
      fail("`value` is an empty list for %d columns; give one value per column, or NULL to delete them",
           n, frames_up = 2L)
    if (length(value) > n) {
      warning(simpleWarning(sprintf(
        "`value` holds %d values for %d columns; the last %d are not used",
        length(value), n, length(value) - n), call = sys.call(-1L)))
      value <- value[seq_len(n)]
    } else if (n %% length(value) != 0L) {
      fail("`value` holds %d values for %d columns; the count of columns must be a multiple of it",
           length(value), n, frames_up = 2L)
    }
  }
  out <- vector("list", n)
  for (k in seq_len(n)) {
    v <- if (per_column) value[[(k - 1L) %% length(value) + 1L]] else value
    if (is.null(v)) {
      if (by_rows)
        fail("`value` is NULL for column '%s', which deletes whole columns; leave `rows` out (list(list(NULL)) empties cells of a list column)",
             names[k], frames_up = 2L)
      if (is_new[k])
        fail("`value` is NULL for column '%s', which deletes columns, but the table has no such column",
             names[k], frames_up = 2L)
      next
    }
    # The checks see only the column's type and attributes: a column bound
    # in a frame that an S3 method leaves behind stays counted as shared,
    # and the library would then write a copy rather than the table's own.
    like <- if (is_new[k]) NULL else column_prototype(tbl, positions[k])
    v <- checked_value(like, v, names[k], cells, by_rows, nrow)
    out[k] <- list(v)
  }
  out
}

# The value for one column as the library will write it, or an error in the
# words of set_cols(). A value as long as the column replaces it whole, of
# any type; anything else is written into the existing cells.
checked_value <- function(target, v, name, cells, by_rows, nrow) {
  if (!is.atomic(v) && !is.list(v))
    fail("`value` for column '%s' is %s; give a vector or a list", name, describe_type(v),
         frames_up = 3L)
  # Broken-down times are a list of fields underneath; their instants are
  # what a column holds.
  if (inherits(v, "POSIXlt")) v <- as.POSIXct(v)
  len <- length(v)
  # A data frame is a list of its columns: taken as one value it would pass
  # for a column, or for cells, by its count of columns.
  if (is.data.frame(v))
    fail("`value` for column '%s' is a data frame; give its columns as columns of their own: set_cols(tbl, names(value), value)",
         name, frames_up = 3L)
  if (!by_rows && len == nrow) return(whole_column(v, name, nrow))
  if (len == 0L)
    fail("`value` for column '%s' has no elements; use NULL to delete a column", name,
         frames_up = 3L)
  # No rows divide by every length, yet a longer value would be dropped
  # without a word.
  if (cells == 0L && len > 1L)
    fail("`value` for column '%s' has %.0f elements for 0 rows; give 1 element or none", name, len,
         frames_up = 3L)
  if (cells %% len != 0L)
    fail("`value` for column '%s' has %.0f elements for %.0f %s; give %s",
         name, len, cells, paste0(if (cells == 1L) "row" else "rows", if (by_rows) " in `rows`"),
         if (cells == 1L) "1 element" else sprintf("1, %.0f or a number of elements that divides %.0f", cells, cells),
         frames_up = 3L)
  if (is.list(v) && !is.null(target) && !is.list(target))
    fail("`value` for column '%s' is a list but the column is %s; give a vector, or a list as long as the column to replace it",
         name, describe_type(target), frames_up = 3L)
  # Plain cells of the column's own type, the commonest write: every check
  # and conversion below would hand them back as they are.
  if (!is.object(v) && !is.object(target) && is.atomic(v) && !is.null(target) &&
      typeof(v) == typeof(target) && typeof(v) %in% c("logical", "integer", "double", "character"))
    return(v)
  plain <- c("logical", "integer", "double", "character", "list")
  if (is.null(target)) {
    if (!typeof(v) %in% plain)
      fail("`value` for new column '%s' is of type %s and cannot be repeated; give one element per row (%.0f)",
           name, typeof(v), nrow, frames_up = 3L)
    # The library's fill repeats only the cells: a factor would be left its
    # codes, a date or an integer64 its bare numbers. R's own repetition
    # keeps what the value is.
    if (is.object(v) || is.list(v)) v <- rep(v, length.out = cells)
    return(v)
  }
  # I() only asks that a value be taken as it is; written into cells, it is
  # its cells, which the conversions below would not see past the mark.
  if (inherits(v, "AsIs")) class(v) <- setdiff(oldClass(v), "AsIs")
  # The library writes a list only cell for cell; a shorter one is repeated
  # here, as a vector would be.
  if (is.list(v)) return(rep_len(v, cells))
  if (!typeof(target) %in% plain)
    fail("column '%s' is of type %s, which set_cols() can only replace whole; give one value per row (%.0f)",
         name, typeof(target), nrow, frames_up = 3L)
  # Bytes are no numbers, truth values or text: the host's conversion would
  # write 7 as TRUE, or as the text "07", where R's own `[<-` refuses them.
  if (is.raw(v) && !is.list(target) && !is.factor(target) && !inherits(target, "integer64"))
    fail("`value` for column '%s' is raw but the column is %s; convert the bytes first (as.integer(), rawToChar())",
         name, describe_class_or_type(target), frames_up = 3L)
  if (is.factor(target)) return(factor_value(target, v, name))
  v <- classed_value(target, v, name)
  converted_value(target, v, name)
}

# A value that replaces a column whole becomes the column itself, so it
# must have one cell a row. A matrix of several columns has more cells than
# rows: it would pass for a column by its length while its rows are not the
# table's (R refuses it too), and no later call would take the table.
whole_column <- function(v, name, nrow) {
  shape <- dim(v)
  if (length(shape) >= 2L && shape[1L] != length(v))
    fail("`value` for column '%s' is a matrix (or array) of several columns with %d row%s, not one cell for each of the table's %d rows",
         name, shape[1L], if (shape[1L] == 1L) "" else "s", nrow, frames_up = 4L)
  v
}

factor_value <- function(target, v, name) {
  # Cells are written as codes of the levels, which must be there to match.
  if (!is.character(attr(target, "levels", exact = TRUE)))
    fail("column '%s' is a factor without character levels, so no value can be written into its cells; replace it whole (one value per row)",
         name, frames_up = 4L)
  if (is.character(v) || is.factor(v)) {
    # An ordered factor's levels are an order: a new one appended would
    # rank above every other, which nothing said.
    if (is.ordered(target)) {
      strings <- if (is.factor(v)) levels(v)[v] else v  # by its codes
      unknown <- which(!is.na(strings) & is.na(form_match(strings, levels(target))))
      if (length(unknown))
        fail("column '%s' is an ordered factor, and \"%s\" (element %d of `value`) is not one of its levels, whose place in their order is unknown; add it to the levels first",
             name, strings[unknown[1L]], unknown[1L], frames_up = 4L)
    }
    return(v)
  }
  # Missing values of any kind empty the cells; the library takes them as
  # logical NA (an integer64 NA is not a double NA underneath).
  if (all(is.na(v))) return(rep(NA, length(v)))
  fail("column '%s' is a factor; `value` must be character strings or a factor (NA is allowed), not %s",
       name, describe_type(v), frames_up = 4L)
}

# Dates, times, durations and 64-bit integers are written in the column's
# own terms, as R's own `[<-` methods convert them; what they cannot convert
# is refused, and so is text that does not read as the column's kind (R's
# conversions would make it NA without a word). The labels name the column
# and the value in the caller's words.
classed_value <- function(target, v, name, column = sprintf("column '%s'", name),
                          value = "`value`", frames_up = 4L) {
  refuse <- function(kind, wanted)
    fail("%s is %s; %s must be %s, not %s", column, kind, value, wanted, describe_type(v),
         frames_up = frames_up + 1L)
  unreadable <- function(kind, converted) {
    bad <- which(is.na(converted) & !is.na(v))
    if (length(bad))
      fail("%s is %s; %s has text that does not read as one: \"%s\" (element %d)", column, kind,
           value, v[bad[1L]], bad[1L], frames_up = frames_up + 1L)
    converted
  }
  if (inherits(target, "Date")) {
    if (inherits(v, "Date")) return(v)
    if (inherits(v, "POSIXt")) return(as.Date(v, tz = time_zone(v)))
    if (is.character(v)) return(unreadable("a Date", as.Date(v, optional = TRUE)))
    if (all(is.na(v)) && !is.list(v)) return(as.Date(rep(NA_real_, length(v))))
    refuse("a Date", "dates (Date, POSIXct or character)")
  }
  if (inherits(target, "POSIXct")) {
    if (inherits(v, "POSIXct")) return(v)
    if (inherits(v, "POSIXlt")) return(as.POSIXct(v))
    if (inherits(v, "Date")) return(as.POSIXct(v))
    if (is.character(v))
      return(unreadable("a date-time (POSIXct)", as.POSIXct(v, tz = time_zone(target), optional = TRUE)))
    if (all(is.na(v)) && !is.list(v)) return(.POSIXct(rep(NA_real_, length(v))))
    refuse("a date-time (POSIXct)", "date-times, dates or character")
  }
  if (inherits(target, "difftime")) {
    if (inherits(v, "difftime")) {
      units(v) <- units(target)
      return(v)
    }
    # A 64-bit integer passes is.numeric() but its cells are not doubles.
    if (inherits(v, "integer64")) {
      if (!requireNamespace("bit64", quietly = TRUE))
        refuse("a time difference (difftime)", "a difftime or plain numbers (bit64, which reads integer64, is not installed)")
      return(bit64::as.double.integer64(v))
    }
    if (is.numeric(v) || all(is.na(v))) return(v)
    refuse("a time difference (difftime)",
           sprintf("a difftime or numbers in its units (%s)", units(target)))
  }
  # A 64-bit integer is stored in a double's bits: written as a plain
  # number (or read as one) it would be those bits, not its value.
  if (inherits(target, "integer64")) {
    if (inherits(v, "integer64")) return(v)
    if (is.object(v) && !all(is.na(v))) refuse("a 64-bit integer (integer64)", "integer64, numbers or text")
    if (!requireNamespace("bit64", quietly = TRUE))
      refuse("a 64-bit integer (integer64), and bit64 is not installed to convert", "integer64")
    if (is.character(v)) {
      converted <- unreadable("a 64-bit integer (integer64)", bit64::as.integer64(v))
      return(beyond_int64_text(converted, v, column, value, frames_up))
    }
    if (!is.numeric(v) && !is.logical(v)) refuse("a 64-bit integer (integer64)", "integer64, numbers or text")
    if (is.double(v) && any(v != trunc(v), na.rm = TRUE))
      warning(simpleWarning(sprintf("%s is double but %s is a 64-bit integer; the values were converted (fractions dropped)",
                                    value, column), call = sys.call(1L - frames_up)))
    converted <- suppressWarnings(bit64::as.integer64(unclass(v)))
    beyond <- which(is.na(converted) & !is.na(v))
    if (length(beyond))
      fail("%s is a 64-bit integer (integer64); %s holds %s (element %d), which a 64-bit integer cannot hold",
           column, value, format(unclass(v)[beyond[1L]]), beyond[1L], frames_up = frames_up)
    return(converted)
  }
  if (inherits(v, "integer64")) {
    if (!requireNamespace("bit64", quietly = TRUE))
      refuse(describe_type(target), "a plain vector (bit64, which reads integer64, is not installed)")
    plain <- switch(typeof(target), double = bit64::as.double.integer64(v),
                    integer = bit64::as.integer.integer64(v),
                    character = bit64::as.character.integer64(v))
    if (is.null(plain)) refuse(describe_type(target), "of the column's type")
    return(plain)
  }
  v
}

# bit64 reads text past the largest 64-bit integer as that integer (and
# text below the smallest as NA, which the caller refuses): a number the
# column cannot hold would be written as another one.
beyond_int64_text <- function(converted, v, column, value, frames_up) {
  largest <- "9223372036854775807"
  at_top <- which(!is.na(converted) & as.character(converted) == largest)
  digits <- sub("^[+]?0*(?=[0-9])", "", trimws(v[at_top]), perl = TRUE)
  beyond <- at_top[digits != largest]
  if (length(beyond))
    fail("%s is a 64-bit integer (integer64); %s holds \"%s\" (element %d), which a 64-bit integer cannot hold",
         column, value, v[beyond[1L]], beyond[1L], frames_up = frames_up + 1L)
  converted
}

time_zone <- function(x) {
  tz <- attr(x, "tzone", exact = TRUE)
  if (is.null(tz)) "" else tz[1L]
}

# Numbers written into a narrower column are converted here, with a warning
# that says what was lost.
converted_value <- function(target, v, name, value = sprintf("`value` for column '%s'", name),
                            column = "the column", call = sys.call(-3L), frames_up = 4L) {
  to <- typeof(target)
  from <- typeof(v)
  # Dates, times and durations stored as integers: R's own conversions give
  # doubles, and a whole one fits without loss, so it is not worth a warning.
  if (to == "integer" && from == "double" && inherits(target, c("Date", "POSIXct", "difftime")) &&
      !inherits(v, "integer64") && whole_integers(unclass(v)))
    return(as.integer(unclass(v)))
  text <- "character"
  # as.logical() reads a factor by its labels, so a label that is not TRUE
  # or FALSE would become NA without a word; it is refused as text is.
  if (is.factor(v) && to == "logical") {
    v <- as.character(v)
    from <- "character"
    text <- "a factor"
  }
  # Text into numbers or logicals: R's conversion makes what it cannot read
  # NA (for logicals without a warning), which would lose the value.
  # Text R itself reads as missing ("NA", "NaN") is taken as such; a number
  # written into an integer column goes on through the narrowing below.
  # Columns of other classes over numbers are read the same way (the host's
  # conversion would warn from inside the write); a factor's text is matched
  # to its levels instead.
  if (from == "character" && to %in% c("logical", "integer", "double") && !is.factor(target)) {
    converted <- suppressWarnings(if (to == "logical") as.logical(v) else as.double(v))
    bad <- which(is.na(converted) & !is.na(v) & !trimws(v) %in% c("NA", "NaN"))
    if (length(bad))
      fail("%s is %s but %s is %s; \"%s\" (element %d) does not read as %s", value, text, column, to,
           v[bad[1L]], bad[1L], if (to == "logical") "TRUE or FALSE" else "a number",
           frames_up = frames_up)
    if (to != "integer") return(converted)
    beyond <- which(!is.na(converted) & !(abs(converted) <= .Machine$integer.max))
    if (length(beyond))
      fail("%s is character but %s is integer; \"%s\" (element %d) is beyond the integer range",
           value, column, v[beyond[1L]], beyond[1L], frames_up = frames_up)
    if (all(converted == trunc(converted) | is.na(converted))) return(as.integer(converted))
    return(narrowed(converted, to, sprintf("%s is character but %s is %s", value, column, to), call))
  }
  # A complex number keeps its value in a number column only when it has
  # no imaginary part; the host would drop that part with a bare warning,
  # from inside the write.
  if (from == "complex" && to %in% c("logical", "integer", "double")) {
    bad <- which(Im(v) != 0)
    if (length(bad))
      fail("%s is complex but %s is %s; %s (element %d) has an imaginary part, which would be lost",
           value, column, to, format(v[bad[1L]]), bad[1L], frames_up = frames_up)
    v <- Re(v)
    from <- "double"
  }
  narrowing <- (from == "double" && to %in% c("integer", "logical")) ||
    (from == "integer" && to == "logical")
  if (!narrowing) return(v)
  narrowed(v, to, sprintf("%s is %s but %s is %s", value, from, column, to), call)
}

whole_integers <- function(x) all((x == trunc(x) & abs(x) <= .Machine$integer.max) | is.na(x))

narrowed <- function(v, to, what, call) {
  warning(simpleWarning(sprintf("%s; the values were converted to %s%s", what, to,
                                if (to == "integer") " (fractions dropped)" else ""),
                        call = call))
  # Values past the integer range become NA with R's own warning, given
  # against the same call.
  withCallingHandlers(if (to == "integer") as.integer(v) else as.logical(v),
                      warning = function(w) {
                        warning(simpleWarning(conditionMessage(w), call = call))
                        invokeRestart("muffleWarning")
                      })
}
