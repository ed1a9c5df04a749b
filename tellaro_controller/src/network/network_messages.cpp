/*
 * Turns network error codes into the French sentences shown to the user and builds the DomainError
 * that carries both. networkError() gets its text from networkMessage(), which searches one table,
 * so the code that throws needs to know only the code. A code without a row still works: it gets
 * the general sentence.
 */
#include "tellaro_controller/network/network_messages.h"

#include "tellaro_controller/app_strings.h"

#include <utility>

namespace tlr {

namespace {

// Shared by five codes about files, identities or requests that do not check out, such as the
// network_invalid_identity thrown for a malformed GUID. Changing this sentence changes the message
// of all five.
const char* const kRequestChanged = TLR_TR(
    "L’assistant ne peut pas vérifier ses fichiers ou la demande. Réinstallez la version officielle et réessayez.");
// Shown for two codes, among them network_invalid_prefix, which networkMask() throws for a /31,
// for example.
const char* const kPrivateLan = TLR_TR("L’assistant prend en charge un réseau local privé IPv4 avec un masque courant. "
                                       "Consultez les réglages réseau du système pour cette carte.");
// Its code network_advanced_configuration is also what a draft falls back to when an adapter is
// refused without a reason, so the sentence has to fit many causes.
const char* const kAdvanced =
    TLR_TR("Cette carte utilise une configuration avancée. Consultez les réglages réseau du système pour la modifier.");
// Three codes share this text: a failed command, a command that timed out and a configuration that
// was not applied. It sends the user to the restore result, so it suits only errors after which a
// restore is reported.
const char* const kNotApplied = TLR_TR(
    "Le système n’a pas pu appliquer ou vérifier la configuration réseau. Consultez le résultat de restauration.");
// Used both for a failed restore and for a missing adapter. It tells the user that the backup is
// kept, so a code should be mapped here only if that holds.
const char* const kRestoreFailed = TLR_TR("La restauration n’a pas été confirmée. Vérifiez la carte dans les réglages "
                                          "réseau du système. La sauvegarde est conservée.");
// Serves both as the row for network_configuration_failed and as the answer for unknown, empty or
// non-text codes. It must therefore stay true without knowing what went wrong.
const char* const kGeneral = TLR_TR("La configuration réseau n’a pas été confirmée. Consultez les réglages réseau du "
                                    "système et le résultat de l’assistant.");

// Searched from the top; exact texts.
const std::pair<std::string_view, const char*> kMessages[] = {
    {"network_ethernet_required", TLR_TR("Sélectionnez une carte Ethernet physique pour la liaison par câble.")},
    {"network_subnet_in_use", TLR_TR("Cette plage Ethernet est déjà utilisée par une autre connexion de ce poste. "
                                     "Choisissez une autre plage.")},
    {"network_profile_unavailable",
     TLR_TR("Sélectionnez une carte Ethernet en IP fixe sans passerelle ou une connexion Windows de profil privé. "
            "Vérifiez le câble puis actualisez.")},
    {"network_mac_permission", TLR_TR("macOS n’a pas autorisé la modification des réglages réseau.")},
    {"network_windows_required", TLR_TR("L’assistant automatique est disponible sur Windows. Utilisez les réglages "
                                        "réseau du système sur ce poste.")},
    {"network_admin_required", TLR_TR("Windows doit autoriser cette modification avec un compte administrateur.")},
    {"network_elevation_cancelled",
     TLR_TR("La demande administrateur a été annulée. Les paramètres réseau Windows sont inchangés.")},
    {"network_authorization_delayed",
     TLR_TR("La demande Windows ne répond pas encore. Vérifiez la fenêtre d’autorisation administrateur, "
            "éventuellement derrière l’application. Vous pouvez fermer cet assistant ; la demande expirera si elle "
            "ne démarre pas.")},
    {"network_elevation_failed", TLR_TR("Windows n’a pas pu ouvrir la demande administrateur.")},
    // The example must stay kNetworkAddressExample.
    {"network_invalid_ipv4", TLR_TR("Saisissez une adresse IPv4 complète, par exemple 192.168.1.50.")},
    {"network_invalid_prefix", kPrivateLan},
    {"network_private_lan_required", kPrivateLan},
    {"network_different_subnet", TLR_TR("Choisissez une adresse dans le même sous-réseau que la carte sélectionnée.")},
    {"network_address_local_conflict", TLR_TR("Cette adresse est déjà utilisée par une autre carte réseau de ce PC.")},
    {"network_address_is_gateway",
     TLR_TR("Cette adresse appartient à la passerelle. Choisissez une autre adresse pour le PC serveur.")},
    {"network_reservation_required",
     TLR_TR("Confirmez que cette adresse est réservée au PC ou hors de la plage DHCP du routeur.")},
    {"network_configuration_changed",
     TLR_TR("Les paramètres de la carte ont changé. Actualisez la lecture avant de continuer.")},
    {"network_adapter_disconnected",
     TLR_TR("La carte réseau est déconnectée. Branchez le câble ou connectez le Wi-Fi puis actualisez.")},
    {"network_advanced_configuration", kAdvanced},
    {"network_physical_adapter_required", kAdvanced},
    {"network_busy", TLR_TR("Une modification réseau est déjà en attente. Terminez-la ou attendez sa restauration.")},
    {"network_duplicate_address", TLR_TR("Windows a détecté un conflit d’adresse IP. La restauration des anciens "
                                         "réglages a été demandée.")},
    {"network_configuration_not_applied", kNotApplied},
    {"network_command_failed", kNotApplied},
    {"network_command_timeout", kNotApplied},
    {"network_restore_failed", kRestoreFailed},
    {"network_adapter_missing", kRestoreFailed},
    {"network_request_expired",
     TLR_TR("Cette demande a expiré. Actualisez la configuration et préparez une nouvelle demande.")},
    {"network_request_changed", kRequestChanged},
    {"network_invalid_file", kRequestChanged},
    {"network_helper_changed", kRequestChanged},
    {"network_invalid_identity", kRequestChanged},
    {"network_unsafe_recovery_path", kRequestChanged},
    {"network_rollback_not_scheduled",
     TLR_TR("La restauration automatique n’a pas pu être préparée. Aucun paramètre réseau ne sera modifié.")},
    {"network_invalid_dns", TLR_TR("Les DNS actuels nécessitent une configuration avancée dans Windows.")},
    {"network_not_primary",
     TLR_TR("Ce poste ne répond pas comme le serveur local associé. Ouvrez cet assistant sur le PC principal, après "
            "avoir démarré son serveur.")},
    {"network_configuration_failed", kGeneral},
};

} // namespace

// The comparison is exact and case-sensitive, and the first matching row wins: "network_busy"
// finds its sentence, while "Network_Busy" gets the general one. The result is a new string, so it
// does not depend on the lifetime of the code passed in.
std::string networkMessage(std::string_view code) {
    if (!code.empty()) {
        for (const auto& [known, text] : kMessages) {
            if (known == code) {
                return text;
            }
        }
    }
    // An unknown code does not throw, so building an error can't fail merely because its code has
    // no row.
    return kGeneral;
}

// For codes taken straight from JSON. Null, a number or an object gives the general sentence
// instead of a type exception, so the caller need not check the type first.
std::string networkMessage(const nlohmann::json& code) {
    if (!code.is_string()) {
        return kGeneral;
    }
    // The explicit string_view selects the overload above; a plain std::string could convert to
    // either parameter type and make the call ambiguous.
    return networkMessage(std::string_view(code.get_ref<const std::string&>()));
}

// The code is kept next to the sentence, even when it has no row: an unknown adapter reason passed
// on by a draft keeps its own code but shows the general text. It returns the error and does not
// throw it, so callers must write throw themselves.
DomainError networkError(std::string_view code) {
    return DomainError(std::string(code), networkMessage(code), false);
}

} // namespace tlr
