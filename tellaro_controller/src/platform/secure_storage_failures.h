/*
 * Builds the three failures the secure store can report, each with a fixed code and a French text
 * marked for translation; the unavailable and refused ones also pass true as third argument, which
 * the corrupt one leaves at its default.
 */
#pragma once

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/secure_storage.h"

namespace tlr {

inline SecureStorageFailure secureStorageUnavailable() {
    return SecureStorageFailure(
        "secure_storage_unavailable",
        TLR_TR("Le coffre sécurisé de ce poste est inaccessible. Déverrouillez la session puis réessayez."), true);
}

inline SecureStorageFailure secureStorageRefused() {
    return SecureStorageFailure("secure_storage_refused",
                                TLR_TR("Le coffre sécurisé de ce poste a refusé l’enregistrement."), true);
}

inline SecureStorageFailure secureStorageCorrupt() {
    return SecureStorageFailure("secure_storage_corrupt",
                                TLR_TR("Une donnée du coffre sécurisé de ce poste est incomplète ou altérée."));
}

} // namespace tlr
