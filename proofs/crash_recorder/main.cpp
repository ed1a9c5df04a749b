// Records quota sales, online sales and manual invoices into a journal in a loop and pushes them to the store
// simulator, printing "recorded <kind> <receipt number>" (kind "quota", "online" or "invoice") once each recording
// has returned. The crash test kills it at random moments; every "recorded" line it printed names a document the
// journal must still hold. It prints "ready" once it has opened the journal, and "pushed" after each push.
// With "--open" it only opens the journal, which upgrades a file of an earlier release, between "opening" and
// "opened".
//
//     tlr_crash_recorder STATE_FILE JOURNAL_FILE [COUNT]
//     tlr_crash_recorder --open JOURNAL_FILE

#include "test_support/register_driver.h"

#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"
#include "tlr_local_database/schema.h"

#include <QCoreApplication>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

using nlohmann::json;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fputs("usage: tlr_crash_recorder STATE_FILE JOURNAL_FILE [COUNT]\n", stderr);
        return 2;
    }
    if (std::string(argv[1]) == "--open") {
        try {
            std::printf("opening\n");
            std::fflush(stdout);
            tlr::schema::openJournal(argv[2]);
            std::printf("opened\n");
            std::fflush(stdout);
            return 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tlr_crash_recorder: %s\n", e.what());
            return 1;
        }
    }
    const int count = argc > 3 ? std::stoi(argv[3]) : 1'000'000;
    try {
        std::ifstream in(argv[1]);
        const json state = json::parse(in);
        tlr::test::Register reg = tlr::test::resumeRegister(state, tlr::toQString(std::string(argv[2])));
        const std::string quota = tlr::test::quotaVariant(reg);
        const json products = state.at("online_variants");
        // The journal is open and the shop known: from here on, a kill lands in the work itself.
        std::printf("ready\n");
        std::fflush(stdout);
        for (int i = 0; i < count; ++i) {
            json document;
            const char* kind = "online";
            switch (i % 3) {
            case 0:
                try {
                    // One whole unit: the quota's product is sold by the unit.
                    document = tlr::test::recordSale(reg, quota, 1000, true);
                    kind = "quota";
                    break;
                } catch (const tlr::DomainError& e) {
                    // Quota used up: go on with an online sale (said once, so the reason shows in the test log).
                    static bool told = false;
                    if (!told) {
                        told = true;
                        std::fprintf(stderr, "tlr_crash_recorder: no quota sale: %s\n", e.code().c_str());
                    }
                }
                [[fallthrough]];
            case 1:
                document = tlr::test::recordSale(
                    reg, products.at(static_cast<std::size_t>(i) % products.size()).get<std::string>(), 1000, false);
                break;
            default:
                document = tlr::test::recordInvoice(reg, 1000 + i);
                kind = "invoice";
                break;
            }
            std::printf("recorded %s %s\n", kind, document.at("receipt_number").get<std::string>().c_str());
            std::fflush(stdout);
            if (i % 4 == 3) {
                tlr::test::pushPending(reg);
                std::printf("pushed\n");
                std::fflush(stdout);
            }
        }
        tlr::test::pushPending(reg);
    } catch (const tlr::DomainError& e) {
        std::fprintf(stderr, "tlr_crash_recorder: %s: %s\n", e.code().c_str(), e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tlr_crash_recorder: %s\n", e.what());
        return 1;
    }
    return 0;
}
