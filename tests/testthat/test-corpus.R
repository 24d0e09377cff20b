# Every routine on a corpus of malformed inputs: a value or a classed error, documented warnings only, and a session that goes on.

test_that("the corpus derives enough distinct broken inputs", {
  corpus <- malformed_corpus()
  names <- vapply(corpus, `[[`, "", "name")
  expect_gte(length(corpus), 200L)
  expect_false(anyDuplicated(names) > 0L)
  expect_setequal(unique(vapply(corpus, `[[`, "", "routine")), names(native_routines))
})

test_that("every malformed input gives a value or a classed error, and later calls are unharmed", {
  answers <- corpus_answers()
  limit <- corpus_time_limit()
  for (case in malformed_corpus()) {
    # A forest walk can loop on a faulty tree, so it runs in a child under a
    # time limit; the other routines' loops are bounded by their input sizes.
    problem <- if (serial_stem(case$routine) == "leaf_nodes") {
      in_child(function() corpus_problem(case, answers), limit)
    } else {
      corpus_problem(case, answers)
    }
    expect(identical(problem, ""), paste0(case$name, ": ", problem))
  }
  # after all of them, in this session too
  expect_identical(sanity_problem(answers), "")
})
