# cmake -DBRIDGE=<program or empty> -DIN=<digest.cpp.in> -DOUT=<digest.cpp> -P digest.cmake
# Writes the installer's expected digest: the SHA-256 of the bridge built
# beside it, or none for a build made without one.
if(BRIDGE)
  file(SHA256 "${BRIDGE}" digest)
  set(ZOLVET_BRIDGE_DIGEST_VALUE "\"${digest}\"")
else()
  set(ZOLVET_BRIDGE_DIGEST_VALUE "std::nullopt")
endif()
configure_file("${IN}" "${OUT}.new" @ONLY)
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
