// orvane-fake-ollama: the loopback stand-in for the Ollama server and the
// embedding service, for trying the assistant by hand: an answer of a given
// size in pieces of a given size, one that stalls, breaks off or never ends.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/fakes/ollama/fake_ollama.h"

namespace {

// Numbered lines of plain words, cut into pieces of `piece` bytes.
std::vector<std::string> AnswerPieces(std::size_t bytes, std::size_t piece) {
  std::string text;
  text.reserve(bytes + 80);
  for (int line = 1; text.size() < bytes; ++line)
    text += fmt::format("Line {:06}: the quick brown fox jumps over the lazy dog.\n", line);
  text.resize(bytes);
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size(); at += piece) pieces.push_back(text.substr(at, piece));
  return pieces;
}

}  // namespace

int main(int argc, char** argv) {
  using orvane::testing::ChatScript;
  CLI::App app{"Loopback fake of the Ollama server and the embedding service"};
  int port = 11434;
  std::size_t answer_bytes = 2 * 1024 * 1024, piece_bytes = 4096;
  int delay_ms = 0;
  std::string mode = "normal", text;
  app.add_option("--port", port, "port on 127.0.0.1")->capture_default_str();
  app.add_option("--answer-bytes", answer_bytes, "size of each answer")->capture_default_str();
  app.add_option("--piece-bytes", piece_bytes, "size of each streamed piece")->check(CLI::PositiveNumber)->capture_default_str();
  app.add_option("--piece-delay-ms", delay_ms, "pause before each piece")->capture_default_str();
  app.add_option("--mode", mode,
                 "normal: the answer, then its end; stall: half the answer, then silence; break: half the answer, "
                 "then the connection drops; flood: the answer, then pieces until the client goes")
      ->check(CLI::IsMember({"normal", "stall", "break", "flood"}))
      ->capture_default_str();
  app.add_option("--text", text, "the answer's text, in place of numbered lines of --answer-bytes");
  CLI11_PARSE(app, argc, argv);

  // Signals are taken by sigwait below, before any server thread exists.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  orvane::testing::FakeOllama fake(port);
  if (!fake.ok()) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::vector<std::string> pieces;
  if (text.empty()) {
    pieces = AnswerPieces(answer_bytes, piece_bytes);
  } else {
    for (std::size_t at = 0; at < text.size(); at += piece_bytes) pieces.push_back(text.substr(at, piece_bytes));
    answer_bytes = text.size();
  }
  ChatScript script = ChatScript::Reply(std::move(pieces));
  script.piece_delay = std::chrono::milliseconds(delay_ms);
  if (mode == "stall") script.hold_before = script.pieces.size() / 2;
  if (mode == "break") {
    script.pieces.resize(script.pieces.size() / 2);
    script.break_off = true;
  }
  if (mode == "flood") script.flood = std::string(piece_bytes, 'x');
  fake.SetChat(script);

  std::printf("fake model server: %s (answers of %zu bytes in %zu-byte pieces, mode %s)\n", fake.Url().c_str(),
              answer_bytes, piece_bytes, mode.c_str());
  std::printf("press Ctrl-C to stop\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  fake.ReleaseChat();
  return 0;
}
