# Delimited text files in and out: read_delimited() and write_delimited().
# This file owns the arguments (checked before anything is read or written),
# the input source (a path, compressed data, UTF-16 or UTF-32 text, or
# literal text), the thread setting for one call, the progress bar and the
# finishing of column classes; the bytes are handled by
# src/delimited_reader.cpp and src/delimited_writer.cpp.

delimited_type_codes <- c(logical = 0L, integer = 1L, double = 2L, character = 3L,
                          factor = 4L, Date = 5L, POSIXct = 6L, skip = 7L)
delimited_separators <- c(",", "\t", "|", ";", " ")
# Files past this size draw a progress bar when asked.
delimited_progress_bytes <- 100 * 1024^2

read_delimited <- function(file, sep = "auto", header = "auto", col_types = NULL,
                           na = c("", "NA"), quote = "\"", skip = 0L, nrows = Inf,
                           select = NULL, fill = FALSE, encoding = "unknown",
                           threads = NULL, progress = interactive(), text = NULL) {
  if (!is.null(text)) {
    if (!missing(file)) fail("give `file` or `text`, not both")
    if (!is.character(text) || anyNA(text))
      fail("`text` must be a character vector without NA")
  } else {
    if (missing(file)) fail("`file` is missing: give a path, or the text itself through `text =`")
    if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file))
      fail("`file` must be one file name")
  }
  if (!is.character(sep) || length(sep) != 1L || is.na(sep) ||
      !(sep == "auto" || nchar(sep, type = "bytes") == 1L))
    fail("`sep` must be \"auto\" or one single-byte character")
  if (sep %in% c("\n", "\r", "\""))
    fail("`sep` cannot be a line end or a quote")
  if (!(identical(header, "auto") || isTRUE(header) || isFALSE(header)))
    fail("`header` must be TRUE, FALSE or \"auto\"")
  if (!is.character(na) || anyNA(na))
    fail("`na` must be a character vector without NA")
  # Fields are matched to the na texts byte for byte: the texts in the
  # file's encoding (UTF-8 unless it is latin1, as for col_types), and
  # without the blanks that an unquoted field loses before it is matched.
  na <- if (identical(encoding, "latin1")) latin1_bytes(na) else enc2utf8(na)
  na <- gsub("^[ \t]+|[ \t]+$", "", na, useBytes = TRUE)
  if (!is.character(quote) || length(quote) != 1L || is.na(quote) || nchar(quote, type = "bytes") > 1L)
    fail("`quote` must be one single-byte character, or \"\" for none")
  if (nzchar(quote) && sep != "auto" && quote == sep)
    fail("`quote` and `sep` must differ")
  if (!is.numeric(skip) || length(skip) != 1L || is.na(skip) || skip < 0 || skip != floor(skip))
    fail("`skip` must be one whole number, 0 or more")
  if (!is.numeric(nrows) || length(nrows) != 1L || is.na(nrows) || nrows < 0 ||
      (is.finite(nrows) && nrows != floor(nrows)))
    fail("`nrows` must be one whole number, 0 or more, or Inf")
  if (!isTRUE(fill) && !isFALSE(fill)) fail("`fill` must be TRUE or FALSE")
  if (!is.character(encoding) || length(encoding) != 1L ||
      !encoding %in% c("unknown", "UTF-8", "latin1"))
    fail("`encoding` must be \"unknown\", \"UTF-8\" or \"latin1\"")
  if (!isTRUE(progress) && !isFALSE(progress)) fail("`progress` must be TRUE or FALSE")
  check_thread_count(threads)

  type_names <- NULL
  type_codes <- NULL
  if (!is.null(col_types)) {
    if (!is.character(col_types) || is.null(names(col_types)) || anyNA(names(col_types)) ||
        !all(nzchar(names(col_types))) || anyNA(col_types))
      fail("`col_types` must be a named character vector, e.g. c(id = \"integer\")")
    unknown <- !col_types %in% names(delimited_type_codes)
    if (any(unknown))
      fail("`col_types` gives column '%s' the type \"%s\"; the types are %s",
           names(col_types)[unknown][1L], col_types[unknown][1L],
           paste(names(delimited_type_codes), collapse = ", "))
    if (anyDuplicated(names(col_types)))
      fail("`col_types` names column '%s' twice", names(col_types)[anyDuplicated(names(col_types))])
    type_names <- enc2utf8(names(col_types))
    type_codes <- unname(delimited_type_codes[col_types])
  }
  if (!is.null(select)) {
    if (is.numeric(select)) {
      if (anyNA(select) || any(select < 1) || any(select != floor(select)))
        fail("`select` must hold column names or positions (1 or more)")
      # A position past any file's width would not survive as.integer.
      if (any(select > .Machine$integer.max))
        fail("`select` asks for column %s, more than a file can have",
             format(max(select), scientific = FALSE))
      select <- as.integer(unique(select))
    } else if (is.character(select)) {
      if (anyNA(select)) fail("`select` must not hold NA")
      # Names are matched to the file's bytes as UTF-8 (as col_types).
      select <- unique(enc2utf8(select))
    } else {
      fail("`select` must hold column names or positions")
    }
  }

  source <- delimited_source(file, text, encoding)
  if (!is.null(threads)) {
    # More threads than an integer holds (Inf among them) mean all of them.
    # Held to OMP_THREAD_LIMIT as korvane_threads() holds its setting.
    previous <- set_thread_limit(as.integer(min(threads, .Machine$integer.max)))
    on.exit(.Call("setthreads", previous, PACKAGE = "korvane"), add = TRUE)
  }
  size <- if (is.raw(source)) length(source) else file.size(source)
  tick <- NULL
  if (progress && isTRUE(size > delimited_progress_bytes)) {
    tick <- progress_bar()
    on.exit(cat("\n"), add = TRUE)
  }
  header_code <- if (identical(header, "auto")) NA else header
  cols <- .Call("readdelimited", source, if (sep == "auto") "" else sep, header_code, na, quote,
                skip, as.numeric(nrows), type_names, type_codes, select, fill,
                match(encoding, c("unknown", "UTF-8", "latin1")) - 1L, tick,
                PACKAGE = "korvane")
  if (is.character(cols)) fail("%s", cols)
  finish_delimited_columns(cols)
}

# A console bar: a function of the fraction done that redraws it when it
# has moved a step.
progress_bar <- function(width = 50L) {
  shown <- -1L
  function(done) {
    steps <- as.integer(floor(min(1, max(0, done)) * width))
    if (steps == shown) return(invisible())
    shown <<- steps
    cat(sprintf("\r  |%s%s| %3d%%", strrep("=", steps), strrep(" ", width - steps),
                as.integer(round(100 * steps / width))))
    flush(stdout())
  }
}

check_thread_count <- function(threads) {
  if (!is.null(threads) && (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
                            threads < 1 || threads != floor(threads)))
    fail("`threads` must be NULL or one whole number, 1 or more", frames_up = 2L)
}

# A path (checked and expanded) for the reader to map, or the bytes in a raw
# vector for literal text and compressed files. Literal text is R's strings,
# each in its own encoding: its bytes are written in the encoding the reader
# is told the bytes are in.
delimited_source <- function(file, text, encoding) {
  if (!is.null(text)) {
    utf8 <- encoding == "UTF-8" || (encoding == "unknown" && isTRUE(l10n_info()[["UTF-8"]]))
    if (encoding == "latin1") text <- iconv(enc2utf8(text), "UTF-8", "latin1")
    else if (utf8) text <- enc2utf8(text)
    if (anyNA(text)) fail("`text` holds characters that latin1 has no byte for", frames_up = 2L)
    # Joined byte for byte: paste() would bring them back to UTF-8.
    Encoding(text) <- "bytes"
    return(charToRaw(paste0(text, collapse = "\n")))
  }
  path <- path.expand(file)
  if (dir.exists(path)) fail("'%s' is a folder, not a file", file, frames_up = 2L)
  if (!file.exists(path)) fail("there is no file '%s'", file, frames_up = 2L)
  # Compressed data are known by their first bytes whatever the name (as the
  # host's connections know them): under another name they would be read
  # as text and fail on bytes that mean nothing.
  format <- leading_format(path, encoding)
  bytes <- NULL
  # Every gzip member whole and checked: a file cut short is an error, never
  # a shorter table. A file under a .gz name that is not gzip data gives
  # NULL and is read for what its bytes are (bzip2 and xz data there have
  # always read, so files renamed or made by tools that pick the format
  # still read).
  if (grepl("\\.gz$", path, ignore.case = TRUE) || format == "gzip")
    bytes <- .Call("gunzipfile", path, PACKAGE = "korvane")
  if (is.null(bytes) && format == "xz") bytes <- inflate_through_connection(path)
  if (is.null(bytes) && format == "bzip2") bytes <- inflate_bzip2(path)
  # Plain text under a .gz name is plain text too, UTF-16 or UTF-32 included.
  if (is.null(bytes) && format %in% unicode_formats) bytes <- readBin(path, "raw", file.size(path))
  if (is.character(bytes)) fail("cannot read '%s': %s", file, bytes, frames_up = 2L)
  if (is.null(bytes)) return(path)
  format <- format_of_bytes(bytes[seq_len(min(10L, length(bytes)))], encoding)
  if (format %in% unicode_formats) bytes <- unicode_as_utf8(bytes, format, file, encoding)
  bytes
}

# Text in these encodings is known by its byte order mark; the reader reads
# bytes of one byte a character, so it gets them as UTF-8.
unicode_formats <- c("UTF-32LE", "UTF-32BE", "UTF-16LE", "UTF-16BE")

# What a file's first bytes say it holds (see format_of_bytes()). Only a
# regular file with bytes is looked into: a pipe would wait for a writer,
# and the reader words the errors of files it cannot open.
leading_format <- function(path, encoding) {
  if (!isTRUE(file.size(path) > 0)) return("")
  magic <- tryCatch(readBin(path, "raw", 10L), error = function(e) raw(0),
                    warning = function(w) raw(0))
  format_of_bytes(magic, encoding)
}

# "gzip", "bzip2", "xz", one of unicode_formats, or "" for anything else.
# bzip2's signature is taken whole (a block or the end of the stream after
# "BZh" and a digit), since text can begin with those four letters. In a
# file said to be latin1 the two bytes of a UTF-16 mark are the letters
# "\u00fe\u00ff" or "\u00ff\u00fe", so they mark UTF-16 only when a nul byte
# follows, which latin1 text has not.
format_of_bytes <- function(magic, encoding = "unknown") {
  starts <- function(...) {
    signature <- as.raw(c(...))
    length(magic) >= length(signature) && identical(magic[seq_along(signature)], signature)
  }
  bzip2_level <- length(magic) >= 10L && identical(magic[1:3], charToRaw("BZh")) &&
    magic[4L] >= charToRaw("1") && magic[4L] <= charToRaw("9")
  bzip2_next <- magic[5:10]
  if (starts(0x1f, 0x8b)) "gzip"
  else if (starts(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00)) "xz"
  else if (bzip2_level && (identical(bzip2_next, as.raw(c(0x31, 0x41, 0x59, 0x26, 0x53, 0x59))) ||
                           identical(bzip2_next, as.raw(c(0x17, 0x72, 0x45, 0x38, 0x50, 0x90))))) "bzip2"
  else if (starts(0xff, 0xfe, 0x00, 0x00)) "UTF-32LE"
  else if (starts(0x00, 0x00, 0xfe, 0xff)) "UTF-32BE"
  else if (encoding == "latin1" && !any(magic == as.raw(0L))) ""
  else if (starts(0xff, 0xfe)) "UTF-16LE"
  else if (starts(0xfe, 0xff)) "UTF-16BE"
  else ""
}

# The text as UTF-8 bytes, its mark with it: the reader takes a UTF-8 mark
# to mean UTF-8. Called from delimited_source(), for read_delimited().
unicode_as_utf8 <- function(bytes, format, file, encoding) {
  if (encoding == "latin1")
    fail("'%s' is %s text (it starts with that byte order mark), not latin1: use encoding = \"unknown\" or \"UTF-8\"",
         file, format, frames_up = 3L)
  utf8 <- iconv(list(bytes), format, "UTF-8", toRaw = TRUE)[[1L]]
  # Bytes that do not convert come back as they were (the mark would have
  # changed).
  if (is.null(utf8) || identical(utf8, bytes))
    fail("'%s' starts with a %s byte order mark, but what follows is not %s text", file, format, format,
         frames_up = 3L)
  utf8
}

# bzip2 data whole, or why they cannot be had: the host's connection reads
# a stream cut short or damaged as if it ended there, often as nothing at
# all, and so it drops a damaged later stream of a file made of several
# (parallel compressors write them) without a word. Each stream is decoded
# on its own by the one-stream decoder, which checks it and fails on
# damage, and the file must end with bzip2's end-of-stream mark, which a
# file cut short has lost.
inflate_bzip2 <- function(path) {
  compressed <- readBin(path, "raw", file.size(path))
  damaged <- "the compressed data are damaged or cut short"
  starts <- bzip2_stream_starts(compressed)
  if (!length(starts) || starts[1L] != 1L || !bzip2_ends_whole(compressed)) return(damaged)
  ends <- c(starts[-1L] - 1L, length(compressed))
  pieces <- vector("list", length(starts))
  for (k in seq_along(starts)) {
    piece <- tryCatch(memDecompress(compressed[starts[k]:ends[k]], "bzip2"), error = function(e) NULL)
    if (is.null(piece)) return(damaged)
    pieces[[k]] <- piece
  }
  if (length(pieces) == 1L) pieces[[1L]] else do.call(c, pieces)
}

# Where each bzip2 stream of the bytes begins: streams start on a byte, with
# "BZh", a level digit and the 48-bit mark of a block (or of the end, for an
# empty stream), ten bytes that compressed data all but never hold.
bzip2_stream_starts <- function(compressed) {
  found <- grepRaw("BZh", compressed, fixed = TRUE, all = TRUE)
  found[vapply(found, function(at) {
    format_of_bytes(compressed[at - 1L + seq_len(min(10L, length(compressed) - at + 1L))]) == "bzip2"
  }, TRUE)]
}

# Whether the bytes end as a bzip2 stream does: the 48-bit end-of-stream
# mark, the 32-bit checksum, then fewer than 8 zero bits to a whole byte.
# The mark is not byte-aligned, so it is looked for bit by bit, most
# significant bit first as bzip2 writes them.
bzip2_ends_whole <- function(compressed) {
  n <- length(compressed)
  if (n < 11L) return(FALSE)
  bits_of <- function(bytes) as.integer(matrix(rawToBits(bytes), 8L)[8:1, ])
  tail_bits <- bits_of(compressed[(n - 10L):n])
  mark <- bits_of(as.raw(c(0x17, 0x72, 0x45, 0x38, 0x50, 0x90)))
  for (padding in 0:7) {
    from <- length(tail_bits) - padding - 80L
    if (identical(tail_bits[from + seq_len(48L)], mark) &&
        all(tail_bits[length(tail_bits) - seq_len(padding) + 1L] == 0L)) return(TRUE)
  }
  FALSE
}

# The bytes, or why they cannot be had: a warning while inflating (xz data
# cut short or damaged) stops the read rather than leave a shorter table.
inflate_through_connection <- function(path) {
  con <- gzfile(path, "rb")
  on.exit(close(con))
  pieces <- list()
  tryCatch({
    repeat {
      piece <- readBin(con, "raw", 64L * 1024L^2)
      if (!length(piece)) break
      pieces[[length(pieces) + 1L]] <- piece
    }
    if (!length(pieces)) raw(0) else if (length(pieces) == 1L) pieces[[1L]] else do.call(c, pieces)
  }, warning = function(w) {
    sprintf("the compressed data are damaged or cut short (%s)", conditionMessage(w))
  }, error = function(e) {
    # Under options(warn = 2) the warning comes as an error.
    sprintf("the compressed data are damaged or cut short (%s)", conditionMessage(e))
  })
}

# The reader hands back storage vectors and a code per column; classes are
# set here.
# The reader's vectors are its own, so their classes go on in place, and the
# result is a fresh list: R's replacement functions on the reader's list
# would leave every column held twice, and copied whole on its first write.
finish_delimited_columns <- function(cols) {
  types <- attr(cols, "types")
  out <- vector("list", length(cols))
  for (k in seq_along(cols)) {
    col <- .subset2(cols, k)
    switch(as.character(types[[k]]),
      "4" = set_attribute_in_place(col, "class", "Date"),
      "5" = {
        set_attribute_in_place(col, "class", c("POSIXct", "POSIXt"))
        set_attribute_in_place(col, "tzone", "UTC")
      },
      "100" = col <- factor(col))
    out[[k]] <- col
  }
  col_names <- names(cols) %||% character()
  release_columns(cols)
  as_result_table(out, col_names)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Texts as a latin1 file holds them, byte for byte; a text with characters
# latin1 has no byte for cannot be in such a file, and is left as it is.
latin1_bytes <- function(x) {
  converted <- iconv(enc2utf8(x), "UTF-8", "latin1")
  x[!is.na(converted)] <- converted[!is.na(converted)]
  x
}

write_delimited <- function(tbl, file, sep = ",", na = "", quote = "needed", header = !append,
                            append = FALSE) {
  check_table(tbl)
  if (missing(file)) fail("`file` is missing: give the file name to write")
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file))
    fail("`file` must be one file name")
  if (!is.character(sep) || length(sep) != 1L || is.na(sep) || nchar(sep, type = "bytes") != 1L ||
      sep %in% c("\n", "\r", "\""))
    fail("`sep` must be one single-byte character other than a line end or a quote")
  if (!is.character(na) || length(na) != 1L || is.na(na))
    fail("`na` must be one string without quotes, line ends or the separator")
  # The file's text is UTF-8, the na text with it; bytes are compared as
  # bytes, so a separator or na outside ASCII is no regular expression.
  na <- enc2utf8(na)
  if (grepl("[\"\n\r]", na, useBytes = TRUE) || grepl(sep, na, fixed = TRUE, useBytes = TRUE))
    fail("`na` must be one string without quotes, line ends or the separator")
  quote_modes <- c("needed", "all", "none")
  if (!is.character(quote) || length(quote) != 1L || !quote %in% quote_modes)
    fail("`quote` must be \"needed\", \"all\" or \"none\"")
  # `append` first: the default `header` is worked out from it.
  if (!isTRUE(append) && !isFALSE(append)) fail("`append` must be TRUE or FALSE")
  if (!isTRUE(header) && !isFALSE(header)) fail("`header` must be TRUE or FALSE")
  path <- path.expand(file)
  if (dir.exists(path)) fail("'%s' is a folder, not a file", file)
  if (!dir.exists(dirname(path)))
    fail("cannot write '%s': there is no folder '%s'", file, dirname(path))

  # Columns go to the writer as they are (it reads their cells only), so
  # nothing is copied but a Date held as integers.
  cols <- vector("list", length(tbl))
  # The list lets go of the table's columns on the way out (see
  # release_columns()).
  on.exit(release_columns(cols))
  kinds <- integer(length(tbl))
  levels <- vector("list", length(tbl))
  for (k in seq_along(tbl)) {
    x <- .subset2(tbl, k)
    # A difftime, or numbers kept as they are by I(), holds plain numbers:
    # as.character() would cut them to 15 significant digits (1/3 read back
    # as 0.333333333333333), so their storage goes to the writer's own
    # formats, which read back exactly. Classes built on difftime (clock
    # times, say) have text of their own and keep it.
    plain <- setdiff(oldClass(x), "AsIs")
    plain_numbers <- (!length(plain) || identical(plain, "difftime")) &&
      (is.logical(x) || is.integer(x) || is.double(x))
    if (plain_numbers) {
      kinds[k] <- if (is.logical(x)) 0L else if (is.integer(x)) 1L else 2L
    } else if (is.factor(x)) {
      kinds[k] <- 4L
      levels[[k]] <- as.character(levels(x))
    } else if (inherits(x, "Date") || inherits(x, "POSIXct")) {
      kinds[k] <- if (inherits(x, "Date")) 5L else 6L
      if (!is.double(x)) x <- as.double(x)
    } else if (is.list(x)) {
      fail("column '%s' of `tbl` is a list; only vector columns can be written", names(tbl)[k])
    } else {
      kinds[k] <- 3L
      if (!is.character(x) || !is.null(oldClass(x))) x <- as.character(x)
      # A class's own as.character may not give a string a row; the rows
      # written would then be that column's count, not the table's.
      if (length(x) != length(.subset2(tbl, k)))
        fail("column '%s' of `tbl` gives %d strings for its %d rows through as.character()",
             names(tbl)[k], length(x), length(.subset2(tbl, k)))
    }
    cols[[k]] <- x
  }
  x <- NULL
  outcome <- .Call("writedelimited", cols, kinds, levels, enc2utf8(names(tbl)), path, sep, na,
                   match(quote, quote_modes) - 1L, header, append, PACKAGE = "korvane")
  if (is.character(outcome)) fail("%s", outcome)
  invisible(file)
}
