\name{korvane_threads}
\alias{korvane_threads}
\title{Set or report the number of threads korvane may use}
\description{
  Sets the most threads one call of korvane may use, or reports it. Row
  reorders, run detection, string ordering and keyed searches split large
  inputs over several threads; small inputs always run on one.
}
\usage{
korvane_threads(n)
}
\arguments{
  \item{n}{the most threads a call may use: a whole number, or \code{0} for
    the default. Leave it out to report the setting.}
}
\details{
  A session starts with the option \code{korvane.threads} if it is set when
  the package loads, else the environment variable \code{KORVANE_THREADS},
  else the default. A value that is not one non-negative whole number is
  named in a warning and the default is used.

  The default is the number of cores R may run on (its CPU affinity), held
  to the first count in \code{OMP_NUM_THREADS} and to
  \code{OMP_THREAD_LIMIT} when they are set, to 2 under
  \command{R CMD check} (which sets \code{_R_CHECK_LIMIT_CORES_}), and to 32:
  the loops are bound by memory bandwidth long before that.
  \code{OMP_THREAD_LIMIT} also bounds an explicit setting (the variable
  as it is when the setting is made, so one set with
  \code{Sys.setenv()} counts too), and so does
  256, the largest team a loop forms: \code{korvane_threads(1000)} sets
  256.

  Within the limit each loop takes a thread only for a measured minimum of
  work (so inputs of a few tens of thousands of rows stay on one thread),
  and never more threads than there are cores that other processes leave
  idle, read from the count of running tasks in \file{/proc/loadavg}: on a
  machine that is busy with other work a call falls back to one thread
  instead of waiting on threads the system cannot run. The answers are the
  same on any number of threads. In a forked child process
  (\code{parallel::mclapply}, \code{parallel::mcparallel}, a fork cluster)
  every call runs on one thread, and \code{korvane_threads()} reports 1
  there: the parent may have run OpenMP threads, which the child does not
  have.

  After a threaded call, the OpenMP runtime keeps its threads running for
  about 10 milliseconds before they sleep (measured on a 15-core machine:
  0.13 CPU seconds in all after a call on 15 threads). They run on cores
  that were idle when the call started. To have them sleep at once, start R
  with \code{OMP_WAIT_POLICY=passive} in its environment: R itself loads the
  runtime, which reads the variable only then, so setting it from within R
  has no effect.
}
\value{
  Without \code{n}, the current setting. With \code{n}, the setting before
  the call, invisibly.
}
\examples{
old <- korvane_threads(2)
korvane_threads()
korvane_threads(old)
}
