// Dialog tests live here.
