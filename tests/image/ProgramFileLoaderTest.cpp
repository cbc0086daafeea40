// Loader tests live here.
