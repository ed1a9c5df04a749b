# Writes the descriptor of the bundled phone app (its length and SHA-256) from the package itself, so
# that the two cannot drift apart. Called with -DPACKAGE=<apk> -DOUTPUT=<apk.json>.
file(SIZE "${PACKAGE}" package_size)
file(SHA256 "${PACKAGE}" package_digest)
string(TOLOWER "${package_digest}" package_digest)
file(WRITE "${OUTPUT}.tmp" "{\"sha256\":\"${package_digest}\",\"size\":${package_size}}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
