# Writes the header that holds the SHA-256 of the bundled network script's canonical text: without one
# leading byte-order mark, every CR LF made LF. Run with -DASSET=<script> -DOUTPUT=<header>.
file(READ "${ASSET}" head LIMIT 3 HEX)
if(head STREQUAL "efbbbf")
    file(READ "${ASSET}" text OFFSET 3)
else()
    file(READ "${ASSET}" text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(SHA256 digest "${text}")
set(content "#pragma once\n\n// Generated from assets/windows-network.ps1 at build time; do not edit.\nnamespace tlr {\ninline constexpr char kNetworkScriptDigest[] = \"${digest}\";\n}\n")
file(WRITE "${OUTPUT}" "${content}")
