// The loopback S3 sink as a program of its own (see s3_sink.h):
//
//   s3_sink [--port N] [--no-md5] [--port-file FILE]
//   s3_sink --etag FILE [SIZES]    the ETag of FILE sent whole, or in parts
//                                  of these sizes (a comma-separated list)
//
// Listens on 127.0.0.1 (port 0 or none: any free one), prints its endpoint
// on the first line of standard output (and the port into FILE), and runs
// until SIGINT or SIGTERM; then it prints what it received on standard error.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/sink/s3_sink.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--etag") {
    std::vector<std::int64_t> sizes;
    std::stringstream list(argc >= 4 ? argv[3] : "");
    for (std::string n; std::getline(list, n, ',');) sizes.push_back(std::stoll(n));
    std::string etag = orvane::bench::ExpectedETag(argv[2], sizes);
    if (etag.empty()) {
      std::fprintf(stderr, "s3_sink: cannot read %s\n", argv[2]);
      return 1;
    }
    std::printf("%s\n", etag.c_str());
    return 0;
  }
  orvane::bench::SinkOptions opts;
  std::string port_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      opts.port = std::atoi(argv[++i]);
    } else if (a == "--no-md5") {
      opts.md5 = false;
    } else if (a == "--port-file" && i + 1 < argc) {
      port_file = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--no-md5] [--port-file FILE]\n", argv[0]);
      return 2;
    }
  }
  // The signals are taken by sigwait below, on this thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  orvane::bench::S3Sink sink(opts);
  int port = sink.Start();
  if (port < 0) {
    std::fprintf(stderr, "s3_sink: cannot listen on 127.0.0.1:%d: %s\n", opts.port, std::strerror(errno));
    return 1;
  }
  if (!port_file.empty()) {
    std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << port << "\n";
    std::rename(tmp.c_str(), port_file.c_str());
  }
  std::printf("%s (MD5 %s)\n", sink.Endpoint().c_str(), opts.md5 ? "on" : "off");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  sink.Stop();
  auto s = sink.Stats();
  std::fprintf(stderr, "s3_sink: %llu requests, %llu body bytes, %llu objects, %llu parts, %llu refused\n",
               static_cast<unsigned long long>(s.requests), static_cast<unsigned long long>(s.body_bytes),
               static_cast<unsigned long long>(s.objects), static_cast<unsigned long long>(s.parts),
               static_cast<unsigned long long>(s.refused));
  return 0;
}
