// The library needs_missing_library is linked with and never finds.
int orvelle_missing_library_function() {
  return 0;
}
