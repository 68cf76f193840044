# Writes the panel's page (IN) as the C++ string zelkctl::PANEL_PAGE (OUT).
file(READ ${IN} page)
string(FIND "${page}" ")page\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string's end )page\"")
endif()
file(WRITE ${OUT} "// Generated from tools/zelkctl/panel.html at build time.\n#include \"tools/zelkctl/panel.h\"\n\nconst char zelkctl::PANEL_PAGE[] = R\"page(${page})page\";\n")
