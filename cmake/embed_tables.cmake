# Writes a C++ source holding the text of every table file, so that the
# library can work without files beside it.
# Usage: cmake -DTABLE_DIR=<dir> -DOUT=<file.cpp> -P embed_tables.cmake
file(GLOB files "${TABLE_DIR}/*")
list(SORT files)
set(entries "")
foreach(f IN LISTS files)
  get_filename_component(name "${f}" NAME)
  file(READ "${f}" text)
  string(APPEND entries "    {\"${name}\", R\"quavrel_table(${text})quavrel_table\"},\n")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the table files at build time; do not edit.
#include <cstring>
#include <string>

#include \"format/table_source.h\"

namespace quavrel {

namespace {
struct Builtin {
    const char* name;
    const char* text;
};
const Builtin kBuiltin[] = {
${entries}};
}  // namespace

const char* builtin_table(const std::string& name) {
    for (const Builtin& b : kBuiltin)
        if (name == b.name) return b.text;
    return nullptr;
}

}  // namespace quavrel
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
