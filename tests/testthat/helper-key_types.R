# Random key columns of every type the library keys by, each with missing
# values, duplicates and the type's awkward values, and the expected row
# order worked out without the library's own ordering code.

latin1_e <- iconv("\u00e9t\u00e9", "UTF-8", "latin1")

key_pools <- function() {
  pools <- list(
    logical = c(TRUE, FALSE, NA),
    integer = c(NA, -3L, 0L, 2L, 7L, .Machine$integer.max, -.Machine$integer.max),
    double = c(NA, NaN, -0, 0, Inf, -Inf, 1.5, -2, 1e300, 2),
    character = c(NA, "", "a", "B", "b", "\u00e9t\u00e9", latin1_e, "\u00e4", "zz", "a b"),
    factor = factor(c("b", "a", NA, "c"), levels = c("c", "b", "a", "unused")),
    Date = as.Date("2013-01-01") + c(NA, -400, 0, 1, 31, 365),
    POSIXct = as.POSIXct("2013-01-01 05:00:00", tz = "UTC") + c(NA, 0, 0.5, 3600, -86400),
    difftime = as.difftime(c(NA, 1, 2.5, -3, 0), units = "mins")
  )
  if (requireNamespace("bit64", quietly = TRUE))
    pools$integer64 <- bit64::as.integer64(c(NA, "-9223372036854775807", "-5", "0", "4294967296", "9007199254740993"))
  pools
}

# n values drawn from a pool, keeping the pool's class.
draw <- function(pool, n) pool[sample.int(length(pool), n, replace = TRUE)]

# Rank key of a value as the order promises: missing first (for doubles NA
# before NaN), -0 with 0, strings by their UTF-8 bytes.
expected_order <- function(k) {
  if (inherits(k, "integer64")) {
    chr <- as.character(k)
    big <- ifelse(is.na(chr), -Inf, as.numeric(chr))
    # The pool's values are apart by more than a double's rounding.
    return(order(big, method = "radix"))
  }
  if (is.factor(k)) return(order(is.na(k) == FALSE, as.integer(k), method = "radix"))
  if (is.character(k)) {
    bytes <- vapply(enc2utf8(k), function(s) if (is.na(s)) "" else paste(sprintf("%03d", as.integer(charToRaw(s))), collapse = ""), "")
    return(order(!is.na(k), bytes, method = "radix"))
  }
  v <- as.double(unclass(k))
  missing_rank <- ifelse(is.nan(v), 1L, ifelse(is.na(v), 0L, 2L))
  v[is.na(v)] <- 0
  order(missing_rank, v + 0, method = "radix")
}

# The values as base R's match() and duplicated() should see them.
comparable <- function(k) if (inherits(k, "integer64")) as.character(k) else k

# Strings whose bytes are not UTF-8 beside the text of the escapes the host's
# translation writes for them ("<ff>"), and one text in three encodings
# (native, UTF-8, latin1): native strings, so for a UTF-8 session only.
invalid_string_pool <- function()
  c("\xff\xfe", "<ff><fe>", "caf\xe9", "caf<e9>", "\xc3\xa9", "\u00e9",
    iconv("\u00e9", "UTF-8", "latin1"), "b", "", NA)

# A label per string, equal exactly where the strings are one key: the bytes
# of its UTF-8 text, or of the string itself when it is not text. Plain
# ASCII, so that base R compares the labels without translating anything.
key_identity <- function(k) {
  vapply(k, function(s) {
    if (is.na(s)) return(NA_character_)
    text <- Encoding(s) %in% c("UTF-8", "latin1") || validUTF8(s)
    paste0(if (text) "text " else "bytes ",
           paste(as.character(charToRaw(if (text) enc2utf8(s) else s)), collapse = " "))
  }, "", USE.NAMES = FALSE)
}

# Row order by those bytes, NA first: the labels' hex digits sort as the
# bytes they spell.
identity_order <- function(id) {
  bytes <- ifelse(is.na(id), "", sub("^[a-z]+ ", "", id))
  order(!is.na(id), bytes, method = "radix")
}
