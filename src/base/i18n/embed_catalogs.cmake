# Writes OUTPUT: one zero-terminated string constant per catalogue in PO_DIR,
# named kCatalogText_<code>, every byte spelled as a hex escape so that any
# text (quotes, backslashes, UTF-8) survives unchanged.
string(REPLACE " " ";" CODES "${CODES}")
set(body "// Generated from the .po catalogues; do not edit.\n\nnamespace tolm::i18n::detail {\n")
foreach(code IN LISTS CODES)
  file(READ "${PO_DIR}/${code}.po" hex HEX)
  # Break the literal every 64 bytes to keep lines short.
  string(REPEAT "[0-9a-f]" 128 chunk)
  string(REGEX REPLACE "(${chunk})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REGEX REPLACE "\n$" "" escaped "${escaped}")
  string(REPLACE "\n" "\"\n    \"" escaped "${escaped}")
  string(APPEND body "extern const char kCatalogText_${code}[];\n")
  string(APPEND body "const char kCatalogText_${code}[] =\n    \"${escaped}\";\n\n")
endforeach()
string(APPEND body "}  // namespace tolm::i18n::detail\n")
file(WRITE "${OUTPUT}.new" "${body}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
