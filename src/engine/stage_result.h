// How one stage of the class loop ended, and what it found.
#pragma once

enum class stage_outcome {
  finished,  // every class ran, or the stage had been recorded already
  error,     // this assignment cannot go on (a device error, a failed write)
  quit,      // a stop request before a class
  fatal,     // an error that ends the run in every mode, the self-test's included
};

// The self-test's judgement of its single class.
enum class selftest_verdict { passed, no_factor, wrong_factor };

struct stage_result {
  stage_outcome outcome = stage_outcome::finished;
  int factors = 0;                                      // finished work: the stage's factors
  selftest_verdict verdict = selftest_verdict::passed;  // finished self-test stage
};
