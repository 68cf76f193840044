// Shared helpers of the tests live here and in the files beside it.
