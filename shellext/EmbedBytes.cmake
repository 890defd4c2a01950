# Writes the bytes of INPUT as the array menuBitmapPng into the header OUTPUT.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT} "#pragma once\n// Made from resources/shellext/menu.png at build time.\nstatic const unsigned char menuBitmapPng[] = {${bytes}};\n")
