// The cost of what every sale signs: the canonical JSON and content hash of a typical receipt next to a bare
// SHA-256 of the same bytes, and the register's Ed25519 signature and verification next to OpenSSL's own
// EVP calls on the same message.
#include "bench_main.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_contracts/device_keys.h"
#include "tlr_contracts/ed25519.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace {

using nlohmann::json;
using namespace tlr;

// A five-line grocery receipt with the shop's details, as a sale event carries it.
json typicalReceipt() {
    json lines = json::array();
    const char* names[] = {"Riz parfumé 5 kg", "Huile d’arachide 1 L", "Sucre en morceaux 1 kg",
                           "Lait concentré sucré 397 g", "Savon de Marseille 400 g"};
    // The loop bound must match the five entries of names, and a one-digit i completes the last
    // group of variant_id to its twelve characters.
    for (int i = 0; i < 5; ++i) {
        // Each inner pair starts with a string, so the JSON library reads the braces as an object
        // and appends one line to the array. For i = 2 the quantity is 3000 thousandths, the unit
        // price 1250 + 1000 = 2250 and the line total 2250 * 3 = 6750.
        lines.push_back({{"variant_id", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4" + std::to_string(i)},
                         {"price_revision_id", "rev-" + std::to_string(100 + i)},
                         {"name", names[i]},
                         {"quantity_milli", 1000 * (i + 1)},
                         {"unit_price_xof", 1250 + 500 * i},
                         {"total_xof", (1250 + 500 * i) * (i + 1)},
                         {"track_units", false},
                         {"unit_identifiers", json::array()}});
    }
    return {{"document_type", "stock_sale"},
            {"document_version", 3},
            {"receipt_number", "C01-000042"},
            {"sale_id", "8e7d6c5b-4a39-4281-9f0e-1d2c3b4a5968"},
            {"event_id", "5b0c3f9e-1d2a-4c6b-9e8f-7a6b5c4d3e2f"},
            {"issued_at", "2026-05-28T20:26:40.123456Z"},
            {"shop_name", "Alimentation Koné & Fils"},
            {"business_details",
             {{"legal_name", "Koné & Fils SARL"},
              {"address", "Avenue Kwame Nkrumah, Ouagadougou"},
              {"tax_id", "BF-00012345-X"},
              {"phone", "+226 70 11 22 33"}}},
            {"customer_name", "Salimata Ouattara"},
            {"customer_phone", nullptr},
            {"lines", lines},
            {"subtotal_xof", 27500},
            {"total_xof", 27500},
            {"payment_method", "cash"},
            {"cash_tendered_xof", 30000},
            {"change_xof", 2500},
            {"payment_status", "confirmed"},
            {"stock_mode", "quota"}};
}

// Built on the first call and then shared, so the benchmarks work on one receipt and its
// construction is not repeated in their loops.
const json& receipt() {
    static const json r = typicalReceipt();
    return r;
}

// The canonical text is kept as well: the hash floor, signatures and verifications all take these
// same bytes, which keeps each pair comparable.
const std::string& receiptText() {
    static const std::string t = canonicalJson(receipt());
    return t;
}

void BM_CanonicalJsonAndHash(benchmark::State& state) {
    for (auto _ : state) {
        const std::string text = canonicalJson(receipt());
        benchmark::DoNotOptimize(text);
        // contentHash is given the JSON value, not the text made just above, so this iteration
        // covers both calls on the receipt.
        benchmark::DoNotOptimize(contentHash(receipt()));
    }
    // Counts the text once per iteration, as the SHA-256 floor does, so the two bytes-per-second
    // figures can be set side by side.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * receiptText().size()));
}

void BM_Sha256Floor(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto::sha256(receiptText()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * receiptText().size()));
}

// A fresh key pair for each run of the program, created on first use. The OpenSSL floors take
// their key from its seed, so both sides sign and verify with the same key.
const DeviceKeys& keys() {
    static const DeviceKeys k = DeviceKeys::generate();
    return k;
}

void BM_DeviceKeysSign(benchmark::State& state) {
    // Byte-level, as the journal signs the canonical text it has already written.
    const auto& key = keys().keyPair();
    for (auto _ : state) {
        benchmark::DoNotOptimize(key.sign(receiptText()));
    }
}

void BM_DeviceKeysVerify(benchmark::State& state) {
    // Signature and public key are prepared before the loop, so only the verification is timed.
    const auto signature = keys().keyPair().sign(receiptText());
    const auto publicKey = keys().keyPair().publicKey();
    for (auto _ : state) {
        if (!publicKey.verify(receiptText(), signature)) {
            // SkipWithError only marks the benchmark as failed; the break is what leaves the loop.
            state.SkipWithError("signature refused");
            break;
        }
    }
}

// Owns the OpenSSL key and frees it once. A copy would free the same pointer again, so evpKey()
// hands out its single instance by const reference.
struct EvpKey {
    EVP_PKEY* key = nullptr;
    EvpKey() {
        const crypto::Bytes seed = keys().keyPair().seed();
        // For Ed25519 the raw private key is the 32-byte seed. OpenSSL derives the public half
        // from it, which lets the verification floor use this same object.
        key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    }
    ~EvpKey() { EVP_PKEY_free(key); }
};

const EvpKey& evpKey() {
    static const EvpKey k;
    return k;
}

void BM_OpenSslSignFloor(benchmark::State& state) {
    const std::string& msg = receiptText();
    unsigned char sig[64];
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // EVP_DigestSign reads len as the room in sig and overwrites it with the length written,
        // so it is set again for each signature.
        std::size_t len = sizeof sig;
        // The digest argument stays null because Ed25519 does its own hashing and OpenSSL refuses
        // a separate digest for it.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, evpKey().key);
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(sig);
    }
}

void BM_OpenSslVerifyFloor(benchmark::State& state) {
    const std::string& msg = receiptText();
    // The signature comes from the register's own code, so this floor also shows that OpenSSL
    // accepts it for the same seed.
    const crypto::Bytes sig = keys().keyPair().sign(msg);
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, evpKey().key);
        const int ok = EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                                        msg.size());
        EVP_MD_CTX_free(ctx);
        // Only 1 means a valid signature: a mismatch gives 0 and other errors may give a negative
        // value, so testing for non-zero would not do.
        if (ok != 1) {
            state.SkipWithError("signature refused");
            break;
        }
    }
}

// Real time makes the wall clock, not CPU time, decide the iteration count and the rates.
BENCHMARK(BM_CanonicalJsonAndHash)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Sha256Floor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DeviceKeysSign)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OpenSslSignFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DeviceKeysVerify)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OpenSslVerifyFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    tlr::bench::BenchmarkRun run(argc, argv);
    std::printf("receipt: %zu bytes of canonical JSON\n", receiptText().size());
    // Pairs each measured benchmark with its floor by name. The strings repeat the function names
    // registered above, so renaming a function means changing them here too.
    run.withFloors({{"BM_CanonicalJsonAndHash", "BM_Sha256Floor"},
                    {"BM_DeviceKeysSign", "BM_OpenSslSignFloor"},
                    {"BM_DeviceKeysVerify", "BM_OpenSslVerifyFloor"}});
    return 0;
}
