# Every routine on a corpus of malformed inputs: a value or a classed error, documented warnings only, and a session that goes on.

test_that("the corpus's cases have distinct names and cover every routine", {
  corpus <- malformed_corpus()
  names <- vapply(corpus, `[[`, "", "name")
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

test_that("the R functions give a value or an error naming the argument on every malformed input", {
  answers <- corpus_answers()
  limit <- corpus_time_limit()
  cases <- surface_cases()
  expect_setequal(unique(vapply(cases, `[[`, "", "routine")), names(surface_functions))
  # the forest walks run together in one child: a hang or crash fails them all
  walks <- vapply(cases, function(cs) cs$routine == "leaf_nodes", logical(1))
  in_walks <- in_child(function() {
    problems <- vapply(cases[walks], surface_problem, "", answers = answers)
    paste0(vapply(cases[walks], `[[`, "", "name"), ": ", problems)[nzchar(problems)]
  }, limit * 4)
  expect(length(in_walks) == 0L, paste(in_walks, collapse = "\n"))
  for (case in cases[!walks]) {
    problem <- surface_problem(case, answers)
    expect(identical(problem, ""), paste0(case$name, ": ", problem))
  }
  expect_identical(sanity_problem(answers), "")
})
