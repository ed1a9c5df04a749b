/*
 * Checks the French text given for a network failure code. The table runs through one
 * parameterised test that compares the whole answer of networkMessage, while two plain tests cover
 * the message built from a shared constant and the DomainError that networkError makes. Texts are
 * compared word for word, so a change of wording in the product has to be made here as well.
 */
#include "network_fixture.h"
#include "tellaro_controller/network/network_messages.h"

#include "test_support/printers.h"

#include <gtest/gtest.h>
#include <string>

using namespace tlr;
using tlr::test::RowName;

namespace {

// The fallback text: null, a number, an empty or unknown code and a code in the wrong case all end
// here, as does network_configuration_failed. Accents and typographic apostrophes count, because
// the comparison is by exact string.
const std::string kGeneral = "La configuration réseau n’a pas été confirmée. Consultez les réglages réseau du "
                             "système et le résultat de l’assistant.";
// Three codes share this text: a changed helper, an invalid identity and an unsafe recovery path.
const std::string kRequestChanged =
    "L’assistant ne peut pas vérifier ses fichiers ou la demande. Réinstallez la version officielle et réessayez.";

struct MessageRow {
    const char* name;
    // JSON rather than text, so that rows can pass null or 42, which networkMessage must answer
    // with a text instead of throwing.
    nlohmann::json code;
    std::string text;
};

class NetworkMessage : public ::testing::TestWithParam<MessageRow> {};

TEST_P(NetworkMessage, GivesTheTextOfItsCode) {
    EXPECT_EQ(networkMessage(GetParam().code), GetParam().text);
}

// The prefix makes these tests the suite Table/NetworkMessage. That keeps them apart from the
// plain TESTs below, which use the name NetworkMessage with a different fixture class; GoogleTest
// refuses two fixture classes in one suite.
INSTANTIATE_TEST_SUITE_P(
    Table, NetworkMessage,
    ::testing::Values(
        MessageRow{"Null", nullptr, kGeneral}, MessageRow{"Number", 42, kGeneral},
        MessageRow{"ConfigurationFailed", "network_configuration_failed", kGeneral},
        MessageRow{"UnknownCode", "network_something_new", kGeneral}, MessageRow{"Empty", "", kGeneral},
        // Codes compare as exact texts.
        MessageRow{"OtherCase", "NETWORK_BUSY", kGeneral},
        MessageRow{"CommandTimeout", "network_command_timeout",
                   "Le système n’a pas pu appliquer ou vérifier la configuration réseau. Consultez le résultat de "
                   "restauration."},
        MessageRow{"NotApplied", "network_configuration_not_applied",
                   "Le système n’a pas pu appliquer ou vérifier la configuration réseau. Consultez le résultat de "
                   "restauration."},
        MessageRow{"AdapterMissing", "network_adapter_missing",
                   "La restauration n’a pas été confirmée. Vérifiez la carte dans les réglages réseau du système. La "
                   "sauvegarde est conservée."},
        MessageRow{"HelperChanged", "network_helper_changed", kRequestChanged},
        MessageRow{"InvalidIdentity", "network_invalid_identity", kRequestChanged},
        MessageRow{"UnsafeRecoveryPath", "network_unsafe_recovery_path", kRequestChanged},
        MessageRow{"PrivateLan", "network_private_lan_required",
                   "L’assistant prend en charge un réseau local privé IPv4 avec un masque courant. Consultez les "
                   "réglages réseau du système pour cette carte."},
        MessageRow{"PhysicalAdapter", "network_physical_adapter_required",
                   "Cette carte utilise une configuration avancée. Consultez les réglages réseau du système pour la "
                   "modifier."},
        MessageRow{"Busy", "network_busy",
                   "Une modification réseau est déjà en attente. Terminez-la ou attendez sa restauration."},
        // The typographic apostrophe (U+2019) and the space before ";" are part of the text.
        MessageRow{"AuthorizationDelayed", "network_authorization_delayed",
                   "La demande Windows ne répond pas encore. Vérifiez la fenêtre d\u2019autorisation administrateur, "
                   "éventuellement derrière l\u2019application. Vous pouvez fermer cet assistant ; la demande "
                   "expirera si elle ne démarre pas."}),
    RowName());

TEST(NetworkMessage, InvalidAddressQuotesTheExampleOfTheAddressField) {
    // The expected text is joined from kNetworkAddressExample, so a new example needs no edit
    // here. Starting with a std::string makes + join texts.
    EXPECT_EQ(networkMessage("network_invalid_ipv4"),
              std::string("Saisissez une adresse IPv4 complète, par exemple ") + kNetworkAddressExample + ".");
}

TEST(NetworkMessage, ErrorCarriesCodeAndTextAndIsNeverRetryable) {
    const DomainError error = networkError("network_admin_required");
    EXPECT_EQ(error.code(), "network_admin_required");
    EXPECT_EQ(error.message(), "Windows doit autoriser cette modification avec un compte administrateur.");
    EXPECT_FALSE(error.retryable());
    // A code without a text of its own still makes an error, with the general message.
    EXPECT_EQ(networkError("network_file_write").message(), kGeneral);
}

} // namespace
