# The main job. For now: load the library and show its type tables, read from
# the library itself through the test shim.
suppressPackageStartupMessages(library(korvane))
cat("korvane loaded from", getLoadedDLLs()[["korvane"]][["path"]], "\n")
test_path <- function(...) file.path("tests", "testthat", ...)
source(test_path("helper-korvane.R"))
cat("sizesSet before setSizes:", shim_sizes_set(), "\n")
invisible(kv_call("setSizes"))
sizes <- shim_sizes()
names <- shim_typename()
codes <- which(sizes[1:20] > 0) - 1L
cat("sizesSet after setSizes: ", shim_sizes_set(), "\n\n")
print(data.frame(code = codes, typename = names[codes + 1L], bytes = sizes[codes + 1L]),
      row.names = FALSE)
