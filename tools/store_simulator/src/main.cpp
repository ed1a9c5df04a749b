// The Tellaro store simulator: a local store server for the demo and the end-to-end tests, on loopback only.

#include "simulator_server.h"
#include "simulator_store.h"
#include "simulator_updates.h"

#include "sim_crypto.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

// The help text quotes this number by hand, so the two have to change together.
constexpr int kDefaultPort = 8765;

// The stream is a parameter because asked-for help goes to stdout, while help after an unknown
// option goes to stderr and leaves stdout free for the start-up information. The text is written
// by hand: a new option needs a line here as well as a branch in main().
void usage(std::FILE* out) {
    std::fputs("Usage: tellaro_store_simulator [options]\n"
               "  --port N              port on 127.0.0.1 (default 8765; 0 picks a free port)\n"
               "  --data DIR            data folder (default $XDG_DATA_HOME/tellaro-store-simulator)\n"
               "  --reset               start over: new shop, certificate, keys and passwords\n"
               "  --pairing-codes N     number of fresh pairing codes to print (default 1)\n"
               "  --print-json          print the start-up information as one JSON line (for tests)\n"
               "  --exit-after-events N crash test: stop abruptly once N new events are stored\n"
               "  --capability NAME=on|off  announce a capability of the bootstrap as on or off\n"
               "  --extra-products N    add N numbered products to the catalogue (up to 200000)\n"
               "  --link-last-error TEXT  the marketplace link reports this failure of its last import\n"
               "  --link-image-errors N the marketplace link reports N covers it could not fetch\n"
               "  --link-sync-ms N      a marketplace synchronisation runs N ms (default 3000)\n"
               "  --stock-outcome S     new stock publications end applied (default), pending (open until\n"
               "                        resumed), rejected or cancelled\n"
               "  --stock-refusal CODE  refuse every new stock publication with this code\n"
               "  --thumbnail-refusal CODE  refuse every marketplace thumbnail with this code\n"
               "  --workspace-stale     the marketplace workspace answers its cached copies (no thumbnails)\n"
               "  --workspace-operations-fail  reading the pending workspace operations fails\n"
               "  --workspace-pack-full the seller's product pack has no place left\n"
               "  --workspace-upload-delay-ms N  answer media uploads N ms late (listed as pending)\n"
               "  --workspace-resume-need-file  a resumed upload asks for its file again\n"
               "  --workspace-receipt S the receipt of the next workspace command: uncertain, rejected or\n"
               "                        applied (repeatable, in order)\n"
               "  --workspace-max-upload N  the upload limit the capabilities announce, in bytes\n"
               "  --workspace-editor-version N  the product editor version of the product form (1 or 2)\n"
               "  --workspace-coupon-page-malformed  coupon pages come in a shape the register refuses\n"
               "  --restore             the shop comes back from a backup: same server, new epoch\n"
               "  --test-controls       serve the /_control routes of the end-to-end tests\n"
               "  --messaging-stale     message counts marked stale\n"
               "  --messaging-other-binding  message counts with another cache binding than the chat context\n"
               "  --messaging-other-vendor   message counts with another vendor under the same binding\n"
               "  --messaging-withdraw AREA  message counts with the area (client or delivery) withdrawn\n"
               "  --messaging-failures N     the first N message counts requests fail\n"
               "  --messaging-decimal   message counts carry a decimal member\n"
               "  --messaging-protocol N     conversations answered under sync_protocol N (1 or 2)\n"
               "  --messaging-stale-pages    contact and thread pages marked stale\n"
               "  --messaging-thread-other-vendor  threads answered for another vendor\n"
               "  --messaging-long-thread N  messages of the demo's long conversation (default 64, up to 5000)\n"
               "  --delivery-stale      the delivery settings and their forms marked stale\n"
               "  --updates-port N      port of the update site's listener (default: a free port)\n"
               "  --updates-seed B64    the update publisher's Ed25519 seed (default: the demo seed)\n"
               "  --updates-fault F     the update site answers 404, 302, stall, short, long, other-file, older,\n"
               "                        unsigned or bad-signature\n"
               "  --updates-stall-ms N  how long the stalled installer waits (default 40000)\n"
               "  --shop-site           announce https://shop.tellaro.test/ as the marketplace shop's site (port 443;\n"
               "                        the demo payment page is served on the update site's listener)\n"
               "  --subscription-settled    subscription payments are settled without a payment page\n"
               "  --subscription-undecided  subscription payment starts stay undecided\n"
               "  --subscription-extra-plans N  N plans more than the demo's four (up to 100)\n"
               "  --notifications-withdraw   message counts without the notifications badge (not authorised)\n"
               "  --notifications-lagging-seen  message counts whose seen_until lags behind the seen mark\n"
               "  --notifications-broken     the notification list carries a repeated notification\n"
               "  --chat-undecided      chat sends, uploads and deletions stay undecided until resumed\n"
               "  --chat-need-file      a resumed chat upload asks for its file again\n"
               "  --chat-reject         the platform refuses chat sends, uploads and deletions\n"
               "  --reviews-forbidden   the reviews synchronisation answers 403\n"
               "  --reviews-other-vendor the reviews synchronisation answers for another vendor\n"
               "  --community-undecided community commands stay undecided until resumed\n"
               "  --community-reject    the platform refuses community commands\n"
               "  --finance-undecided   withdrawal requests and payout or social saves stay undecided until resumed\n"
               "  --finance-reject      the platform refuses withdrawal requests and saves without a message\n"
               "  --finance-guard-off   the platform's withdrawal guard is off (no withdrawal offered)\n",
               out);
}

// Accepts 1 to 64 characters from a to z and the underscore, so "out_of_stock" passes and
// "error_2" does not. The empty string is refused, which also covers an option given without its
// code.
bool isSnakeCode(const std::string& code) {
    return !code.empty() && code.size() <= 64 &&
           std::all_of(code.begin(), code.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// Tries XDG_DATA_HOME, then HOME, and last a folder relative to the current directory. A variable
// that is set but empty counts as unset; otherwise the path would start at the root of the file
// system.
std::string defaultDataDir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
        return std::string(xdg) + "/tellaro-store-simulator";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home) + "/.local/share/tellaro-store-simulator";
    }
    return "tellaro-store-simulator-data";
}

// Returns the number or ends the program with code 2, so callers need no error path. The whole
// text must be a number: "80x" is refused because parsing stops at the x, and "--port --reset"
// because no digit is found. A number too large for long is clamped by strtol and then fails the
// range check.
int intArgument(const char* name, const char* value, int min, int max) {
    char* end = nullptr;
    const long v = value != nullptr ? std::strtol(value, &end, 10) : 0;
    // The null test has to stay first: without a value strtol is not called and end is still null,
    // so reading *end would crash. The range check also makes the later cast to int lossless.
    if (value == nullptr || *value == '\0' || *end != '\0' || v < min || v > max) {
        std::fprintf(stderr, "tellaro_store_simulator: %s expects a number from %d to %d\n", name, min, max);
        // Leaving from here skips the destructors of main()'s local objects. That does no harm
        // while the options are being read, as no store, listener or thread exists yet.
        std::exit(2);
    }
    return static_cast<int>(v);
}

// "name=on" or "name=off": the value the bootstrap announces for that capability.
void capabilityArgument(const char* value, std::map<std::string, bool>& capabilities) {
    // A missing argument becomes empty text, which then fails the name check and gets the same
    // message as a malformed one.
    const std::string text = value != nullptr ? value : "";
    const auto equals = text.find('=');
    // The split is at the first equals sign. "a=b=on" leaves the state "b=on", which is refused,
    // and a text without the sign becomes a name with an empty state, refused as well.
    const std::string name = text.substr(0, equals);
    const std::string state = equals == std::string::npos ? std::string() : text.substr(equals + 1);
    // The name must begin with a letter and may have digits later: "chat_v2=on" is accepted,
    // "2chat=on" is not. The front() calls rely on the test for an empty name before them.
    const bool nameOk = !name.empty() && name.size() <= 64 && name.front() >= 'a' && name.front() <= 'z' &&
                        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
    if (!nameOk || (state != "on" && state != "off")) {
        std::fputs("tellaro_store_simulator: --capability expects NAME=on or NAME=off (NAME in a-z, 0-9, _)\n", stderr);
        std::exit(2);
    }
    // Giving the same capability twice keeps the last state.
    capabilities[name] = state == "on";
}

} // namespace

// Reads the options, binds both listeners, prints where they are and serves until a signal comes
// or the store server's listener ends. After start-up this thread runs the store server, a second
// runs the update site, and a third waits for SIGINT or SIGTERM and stops both. Exit code 2 means
// a wrong option, 1 an exception caught below, and 0 an orderly stop or a request for help.
int main(int argc, char** argv) {
    tlr::sim::StoreOptions options;
    options.dataDir = defaultDataDir();
    int port = kDefaultPort;
    bool printJson = false;
    tlr::sim::UpdateSiteOptions updateOptions;
    bool shopSite = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Null when the option is the last argument, so each branch that takes a value has to cope
        // with null. Such a branch also steps i past the value; otherwise the next turn would take
        // the value for an unknown option.
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--port") {
            port = intArgument("--port", next, 0, 65535);
            ++i;
        } else if (arg == "--data") {
            if (next == nullptr || *next == '\0') {
                std::fputs("tellaro_store_simulator: --data expects a folder\n", stderr);
                return 2;
            }
            options.dataDir = next;
            ++i;
        } else if (arg == "--reset") {
            options.reset = true;
        } else if (arg == "--pairing-codes") {
            options.pairingCodes = intArgument("--pairing-codes", next, 1, 50);
            ++i;
        } else if (arg == "--print-json") {
            printJson = true;
        } else if (arg == "--exit-after-events") {
            options.exitAfterEvents = intArgument("--exit-after-events", next, 1, 1000000);
            ++i;
        } else if (arg == "--capability") {
            capabilityArgument(next, options.capabilities);
            ++i;
        } else if (arg == "--extra-products") {
            options.extraProducts = intArgument("--extra-products", next, 0, 200000);
            ++i;
        } else if (arg == "--link-last-error") {
            // Any text is accepted here, even an empty one or one that starts with dashes, because
            // it is a message to show and not a choice from a list.
            options.linkLastError = next == nullptr ? "" : next;
            ++i;
        } else if (arg == "--link-image-errors") {
            options.linkImageErrors = intArgument("--link-image-errors", next, 0, 100000);
            ++i;
        } else if (arg == "--link-sync-ms") {
            options.linkSyncMillis = intArgument("--link-sync-ms", next, 0, 600000);
            ++i;
        } else if (arg == "--stock-outcome") {
            // A std::string may not be built from a null pointer, so a missing value becomes empty
            // text. That text matches none of the outcomes, and one message serves for both
            // mistakes. A misspelt outcome stops the program here instead of starting a simulator
            // in a state the caller did not ask for.
            const std::string outcome = next == nullptr ? "" : next;
            if (outcome != "applied" && outcome != "pending" && outcome != "rejected" && outcome != "cancelled") {
                std::fputs("tellaro_store_simulator: --stock-outcome expects applied, pending, rejected or cancelled\n",
                           stderr);
                return 2;
            }
            options.stockOutcome = outcome;
            ++i;
        } else if (arg == "--stock-refusal") {
            const std::string code = next == nullptr ? "" : next;
            if (!isSnakeCode(code)) {
                std::fputs("tellaro_store_simulator: --stock-refusal expects a snake_case code\n", stderr);
                return 2;
            }
            options.stockRefusal = code;
            ++i;
        } else if (arg == "--thumbnail-refusal") {
            const std::string code = next == nullptr ? "" : next;
            if (!isSnakeCode(code)) {
                std::fputs("tellaro_store_simulator: --thumbnail-refusal expects a snake_case code\n", stderr);
                return 2;
            }
            options.thumbnailRefusal = code;
            ++i;
        } else if (arg == "--delivery-stale") {
            options.deliveryStale = true;
        } else if (arg == "--workspace-stale") {
            options.workspaceStale = true;
        } else if (arg == "--workspace-operations-fail") {
            options.workspaceOperationsFail = true;
        } else if (arg == "--workspace-pack-full") {
            options.workspacePackFull = true;
        } else if (arg == "--workspace-upload-delay-ms") {
            options.workspaceUploadDelayMs = intArgument("--workspace-upload-delay-ms", next, 1, 600000);
            ++i;
        } else if (arg == "--workspace-resume-need-file") {
            options.workspaceResumeNeedFile = true;
        } else if (arg == "--workspace-receipt") {
            const std::string state = next == nullptr ? "" : next;
            if (state != "uncertain" && state != "rejected" && state != "applied" && state != "pending") {
                std::fputs("tellaro_store_simulator: --workspace-receipt expects uncertain, pending, rejected or "
                           "applied\n",
                           stderr);
                return 2;
            }
            // Receipts are collected, not overwritten: "--workspace-receipt uncertain
            // --workspace-receipt applied" queues the two in that order. For options with a single
            // value, the last one given counts.
            options.workspaceReceipts.push_back(state);
            ++i;
        } else if (arg == "--workspace-coupon-page-malformed") {
            options.workspaceCouponPageMalformed = true;
        } else if (arg == "--workspace-editor-version") {
            options.workspaceEditorVersion = intArgument("--workspace-editor-version", next, 1, 2);
            ++i;
        } else if (arg == "--workspace-max-upload") {
            // The upper bound is 50 MiB, that is 50 × 1024 × 1024 bytes.
            options.workspaceMaxUpload = intArgument("--workspace-max-upload", next, 1, 52428800);
            ++i;
        } else if (arg == "--restore") {
            options.restore = true;
        } else if (arg == "--test-controls") {
            options.testControls = true;
        } else if (arg == "--messaging-stale") {
            options.messagingStale = true;
        } else if (arg == "--messaging-other-binding") {
            options.messagingOtherBinding = true;
        } else if (arg == "--messaging-other-vendor") {
            options.messagingOtherVendor = true;
        } else if (arg == "--messaging-withdraw") {
            const std::string area = next != nullptr ? next : "";
            if (area != "client" && area != "delivery") {
                std::fputs("tellaro_store_simulator: --messaging-withdraw expects client or delivery\n", stderr);
                return 2;
            }
            options.messagingWithdrawnArea = area;
            ++i;
        } else if (arg == "--messaging-failures") {
            options.messagingFailures = intArgument("--messaging-failures", next, 0, 1000);
            ++i;
        } else if (arg == "--messaging-decimal") {
            options.messagingDecimal = true;
        } else if (arg == "--messaging-protocol") {
            options.messagingProtocol = intArgument("--messaging-protocol", next, 1, 2);
            ++i;
        } else if (arg == "--messaging-stale-pages") {
            options.messagingStalePages = true;
        } else if (arg == "--messaging-thread-other-vendor") {
            options.messagingThreadOtherVendor = true;
        } else if (arg == "--messaging-long-thread") {
            options.messagingLongThread = intArgument("--messaging-long-thread", next, 2, 5000);
            ++i;
        } else if (arg == "--updates-port") {
            updateOptions.port = intArgument("--updates-port", next, 0, 65535);
            ++i;
        } else if (arg == "--updates-seed") {
            updateOptions.seed = next == nullptr ? "" : next;
            ++i;
        } else if (arg == "--updates-fault") {
            const std::string fault = next == nullptr ? "" : next;
            static const char* const faults[] = {"404",        "302",   "stall",    "short",        "long",
                                                 "other-file", "older", "unsigned", "bad-signature"};
            // The comparison is by content, although the list holds plain C strings, because the
            // value looked for is a std::string. A name added to the list must also go into the
            // message below and into the help text.
            if (std::find(std::begin(faults), std::end(faults), fault) == std::end(faults)) {
                std::fputs("tellaro_store_simulator: --updates-fault expects 404, 302, stall, short, long, "
                           "other-file, older, unsigned or bad-signature\n",
                           stderr);
                return 2;
            }
            updateOptions.fault = fault;
            ++i;
        } else if (arg == "--updates-stall-ms") {
            updateOptions.stallMs = intArgument("--updates-stall-ms", next, 0, 600000);
            ++i;
        } else if (arg == "--shop-site") {
            // Kept in a local flag for now: the site address that goes into the options can be
            // chosen only after the update site is bound.
            shopSite = true;
        } else if (arg == "--subscription-settled") {
            options.subscriptionSettled = true;
        } else if (arg == "--subscription-undecided") {
            options.subscriptionUndecided = true;
        } else if (arg == "--subscription-extra-plans") {
            options.subscriptionExtraPlans = intArgument("--subscription-extra-plans", next, 0, 100);
            ++i;
        } else if (arg == "--notifications-withdraw") {
            options.notificationsWithdrawn = true;
        } else if (arg == "--notifications-lagging-seen") {
            options.notificationsLaggingSeen = true;
        } else if (arg == "--notifications-broken") {
            options.notificationsBroken = true;
        } else if (arg == "--chat-undecided") {
            options.chatUndecided = true;
        } else if (arg == "--chat-need-file") {
            options.chatNeedFile = true;
        } else if (arg == "--chat-reject") {
            options.chatReject = true;
        } else if (arg == "--reviews-forbidden") {
            options.reviewsSyncForbidden = true;
        } else if (arg == "--reviews-other-vendor") {
            options.reviewsOtherVendor = true;
        } else if (arg == "--community-undecided") {
            options.communityUndecided = true;
        } else if (arg == "--community-reject") {
            options.communityReject = true;
        } else if (arg == "--finance-undecided") {
            options.financeUndecided = true;
        } else if (arg == "--finance-reject") {
            options.financeReject = true;
        } else if (arg == "--finance-guard-off") {
            options.financeGuardOff = true;
        } else if (arg == "--help" || arg == "-h") {
            // Help ends the program at once, so what follows it on the command line is not read. A
            // wrong option before it is still reported first.
            usage(stdout);
            return 0;
        } else {
            // A stray value lands here too, for instance the second word of a text that was not
            // quoted in the shell.
            std::fprintf(stderr, "tellaro_store_simulator: unknown option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }

    // SIGINT and SIGTERM are taken by a waiting thread, which stops the server cleanly.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // New threads inherit the signal mask of the thread that starts them, so the block has to come
    // before the first one is created. In a thread that left these signals open, SIGTERM would
    // take its default action and end the process without stopping the listeners.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection that the client has closed then gives an error to handle, where the
    // signal's default action would end the whole process.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        // Made first because both the update site and the store are given this folder. A folder
        // that already exists is not an error.
        std::filesystem::create_directories(options.dataDir);
        tlr::sim::UpdateSite updateSite(updateOptions, options.dataDir);
        // Bound before the store is built, since the store's options carry the site's address and
        // the port may be picked by the system at this point.
        updateSite.bind();
        options.platformSiteUrl = shopSite ? std::string("https://shop.tellaro.test/") : updateSite.siteUrl();
        options.printJson = printJson;
        tlr::sim::SimulatorStore store(options);
        // The handler holds a reference to the store, which is declared after the update site and
        // so destroyed before it. The thread that serves the update site must therefore have ended
        // before this block is left, as the join further down ensures.
        updateSite.setPaymentHandler([&store](std::int64_t order) { return store.payDemoOrder(order); });
        tlr::sim::SimulatorServer server(store);
        const int bound = server.bind(port);
        // Built from the port that bind() returned and not from the one asked for: with "--port 0"
        // the latter is still 0 and would lead nowhere.
        const std::string url = "https://127.0.0.1:" + std::to_string(bound);
        const std::string pin = tlr::sim::certificateFingerprint(store.certificatePath());
        const auto [withdrawPin, vendorPassword] = store.financeDemoSecrets();

        if (printJson) {
            // Started explicitly as an array so that an empty list of employees is printed as []
            // and not as null.
            nlohmann::json employees = nlohmann::json::array();
            for (const auto& c : store.credentials()) {
                employees.push_back({{"username", c.username},
                                     {"password", c.password},
                                     {"display_name", c.displayName},
                                     {"role", c.role}});
            }
            const nlohmann::json info = {
                {"url", url},
                {"port", bound},
                {"certificate_pin", pin},
                {"data_dir", options.dataDir},
                {"created", store.created()},
                {"pairing_codes", store.pairingCodes()},
                {"employees", employees},
                {"scan_phone",
                 {{"id", server.scanHub().demoPhone().id},
                  {"name", server.scanHub().demoPhone().name},
                  {"token", server.scanHub().demoPhone().token}}},
                {"messaging_demo", {{"token", store.messagingDemoToken()}}},
                {"solbury_key", options.linkKey},
                {"finance_demo", {{"withdraw_pin", withdrawPin}, {"vendor_password", vendorPassword}}},
                {"updates", updateSite.info()}};
            // dump() without an indent keeps the whole object on one line, so a test can read a
            // single line and parse it. The flush matters on a pipe: the program goes on serving,
            // and a buffered line might not arrive until it ends.
            std::cout << info.dump() << std::endl;
        } else {
            // In English, as the project's scripts speak; the register's own screens are named as they read.
            std::cout << "Tellaro store simulator" << (store.created() ? " (a new demo shop)" : "") << "\n"
                      << "  Server address: " << url << "\n"
                      << "  Certificate SHA-256 fingerprint: " << pin << "\n"
                      << "  Temporary pairing code: ";
            // The comma is put before each code but the first, so one code prints alone and two
            // print as "A, B".
            for (std::size_t i = 0; i < store.pairingCodes().size(); ++i) {
                std::cout << (i == 0 ? "" : ", ") << store.pairingCodes()[i];
            }
            std::cout << " (valid 24 h, one register per code)\n"
                      << "  Demo employees (identifier / password):\n";
            for (const auto& c : store.credentials()) {
                std::cout << "    " << c.username << " / " << c.password << "  — " << c.displayName << ", " << c.role
                          << "\n";
            }
            std::cout << "  Demo Solbury connection key: " << options.linkKey << "\n"
                      << "    (links the demo shop to the marketplace: in the register, Solbury → « Connexion et "
                         "synchronisation »,\n"
                      << "    paste it into « Clé de connexion de la boutique »; the simulator plays the marketplace, "
                         "no site is contacted)\n"
                      << "  Demo wallet: withdrawal code " << withdrawPin << ", seller account password "
                      << vendorPassword << "\n"
                      << "  (the demo e-mails, such as the reset code, are printed here)\n"
                      << "  Update site (demo): " << updateSite.siteUrl() << "\n"
                      << "  Data: " << options.dataDir << "\n"
                      << "Ctrl+C to stop." << std::endl;
        }

        // Tells that the update site's serve() has returned, perhaps without having listened at
        // all. Without this flag, the loops that wait for the site to listen would run forever
        // after such a failure.
        std::atomic<bool> updatesEnded{false};
        // The captured references stay good because this thread is joined before the block ends.
        std::thread updates([&updateSite, &updatesEnded] {
            updateSite.serve();
            updatesEnded = true;
        });
        // True once waiting has no more use: the update site listens, or its thread is done. Both
        // the signal thread and the main thread poll it before they call stop().
        const auto updatesListening = [&updateSite, &updatesEnded] {
            return updateSite.listening() || updatesEnded;
        };
        // Set by the main thread when the store server has returned. It lets the signal thread
        // leave its first loop when the server ended before both sides were listening.
        std::atomic<bool> served{false};
        // Waits for the listeners, then for one signal, then stops both sides; server.stop() is
        // what brings the main thread out of serve(). The signal set is captured by copy, the
        // shared flags and servers by reference, so the thread must be joined while they exist.
        std::thread stopper([&server, &updateSite, &served, &updatesListening, stopSignals] {
            // A stop made before a listener has begun would be lost, and the program would never end: a signal
            // that comes sooner stays pending (blocked on every thread) until both listen.
            while (!served && !(server.listening() && updatesListening())) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // The main thread is already shutting down and stops the update site itself, so there
            // is no signal left to wait for.
            if (served) {
                return;
            }
            int received = 0;
            // Takes a signal that is already pending as well as one that comes later, so Ctrl+C
            // pressed during start-up ends the program as soon as both sides listen.
            sigwait(&stopSignals, &received);
            updateSite.stop();
            server.stop();
        });
        // Blocks the main thread until the signal thread calls stop() or the listener fails. The
        // steps below handle both cases in the same way.
        server.serve();
        // Must come before the wait and the joins below: if the server never listened, this flag
        // is what releases the signal thread from its loop.
        served = true;
        // When the main listener failed at once, the update site may not listen yet: it is stopped once it does.
        while (!updatesListening()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // After a signal the other thread has already called this once, so stop() has to bear a
        // second call. When the store server ended by itself, this is the call that brings the
        // update thread out of serve().
        updateSite.stop();
        updates.join();
        // serve() also returns when the listening socket fails: wake the waiting thread so it can end.
        pthread_kill(stopper.native_handle(), SIGTERM);
        // The SIGTERM just sent ends the wait in sigwait(). If the thread had already taken a
        // signal or returned early, the extra one stays blocked and does not end the process.
        // Joining is required, because destroying a std::thread that is still joinable terminates
        // the program.
        stopper.join();
    } catch (const std::exception& e) {
        // Start-up failures such as an exception from a bind go to stderr, so a script that reads
        // the JSON line from stdout doesn't find an error message in its place.
        std::fprintf(stderr, "tellaro_store_simulator: %s\n", e.what());
        return 1;
    }
    return 0;
}
