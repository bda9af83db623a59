// Event encoding, serialisation + id, decoding, signing and verification of a 300-byte note,
// beside the raw libsecp256k1 sign + verify of the same 32 bytes as the yardstick for signing.

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <string>

#include "nostr/event.h"
#include "nostr/text.h"

namespace nostr {
namespace {

constexpr const char* kKey = "3f0b7c1c5e8a1f1f7c9d3b2a6e4d5c8b9a0f1e2d3c4b5a69788796a5b4c3d2e1";

// A text note like those built from feeds: 300 bytes of content, one line break, no tags.
Event sampleNote() {
  Event event;
  event.pubkey = *publicKeyOf(kKey);
  event.created_at = Timestamp::FromUnix(1700000000);
  event.kind = kKindTextNote;
  event.content =
      "Release notes for the new version: faster start-up, a smaller memory footprint "
      "and many fixes. Read more at https://example.com/blog/2023/11/release-notes "
      "\xE2\x80\x94 thanks to everyone who reported issues and sent patches.\n";
  event.content.resize(300, '.');
  (void)signEvent(event, kKey, nostr::EventStrings::kClassic);
  return event;
}

void BM_EncodeEvent(benchmark::State& state) {
  const Event event = sampleNote();
  std::string out;
  for (auto _ : state) {
    out.clear();
    appendEncodedEvent(out, event, nostr::EventStrings::kClassic);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeEvent);

void BM_Serialize(benchmark::State& state) {
  const Event event = sampleNote();
  for (auto _ : state)
    benchmark::DoNotOptimize(serializeEvent(event, nostr::EventStrings::kClassic));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Serialize);

void BM_SerializeAndId(benchmark::State& state) {
  const Event event = sampleNote();
  for (auto _ : state) benchmark::DoNotOptimize(eventId(event, nostr::EventStrings::kClassic));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerializeAndId);

// The same note by the NIP-01 string rule; run beside BM_SerializeAndId for the comparison.
void BM_SerializeAndIdNip01(benchmark::State& state) {
  const Event event = sampleNote();
  for (auto _ : state) benchmark::DoNotOptimize(eventId(event, EventStrings::kNip01));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerializeAndIdNip01);

void BM_DecodeEvent(benchmark::State& state) {
  const std::string json = encodeEvent(sampleNote(), nostr::EventStrings::kClassic);
  for (auto _ : state) benchmark::DoNotOptimize(decodeEvent(json));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeEvent);

void BM_SignEvent(benchmark::State& state) {
  Event event = sampleNote();
  for (auto _ : state) {
    auto status = signEvent(event, kKey, nostr::EventStrings::kClassic);
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignEvent);

void BM_VerifySignature(benchmark::State& state) {
  const Event event = sampleNote();
  for (auto _ : state)
    benchmark::DoNotOptimize(verifySignature(event, nostr::EventStrings::kClassic));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifySignature);

// The yardstick: BIP-340 signing of the note's 32-byte hash with a ready key pair and the
// library's own nonce, then verifying it, as signEvent does.
void BM_RawSecpSignVerify(benchmark::State& state) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  const std::string secret = *hexDecode(kKey);
  const std::string hash = *hexDecode(sampleNote().id);
  const auto* msg = reinterpret_cast<const unsigned char*>(hash.data());
  secp256k1_keypair keypair;
  secp256k1_xonly_pubkey pubkey;
  if (secp256k1_keypair_create(ctx, &keypair,
                               reinterpret_cast<const unsigned char*>(secret.data())) != 1 ||
      secp256k1_keypair_xonly_pub(ctx, &pubkey, nullptr, &keypair) != 1) {
    state.SkipWithError("key pair");
    return;
  }
  unsigned char sig[64];
  for (auto _ : state) {
    int ok = secp256k1_schnorrsig_sign32(ctx, sig, msg, &keypair, nullptr);
    ok &= secp256k1_schnorrsig_verify(ctx, sig, msg, 32, &pubkey);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
  secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_RawSecpSignVerify);

}  // namespace
}  // namespace nostr

BENCHMARK_MAIN();
