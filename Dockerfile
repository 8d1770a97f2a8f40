# velkor-agent container image: built from source on Debian 12, shipped on
# Debian 12 slim as the Debian package (scripts/build-deb), so the image and
# the package install the same files with the same library dependencies.
#
#   docker build -t velkor-agent .
#   docker run -e VELKOR_AGENT_API_KEY=... -p 10080:10080 velkor-agent

FROM debian:12 AS build
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
      build-essential cmake ninja-build pkg-config \
      libboost-dev libcurl4-openssl-dev libre2-dev libleveldb-dev libsnappy-dev libssl-dev \
      rapidjson-dev libgtest-dev libgmock-dev ca-certificates nodejs npm \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY CMakeLists.txt ./
COPY src ./src
COPY tools ./tools
COPY tests/unit ./tests/unit
COPY packaging ./packaging
COPY scripts/build-deb ./scripts/build-deb
COPY README.md ./
# The control plane embeds its console's charting library (npm, pinned by the
# lock file) at build time.
RUN npm ci --prefix tools/control-plane/console --no-audit --no-fund --loglevel=error
RUN cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
 && cmake --build build --target velkor-agent velkor-control-plane \
 && scripts/build-deb build /out

FROM debian:12-slim
COPY --from=build /out/ /tmp/deb/
# A fixed numeric user, so that Kubernetes can verify runAsNonRoot (the
# package's own set-up keeps a user that already exists). curl runs the
# health check.
RUN groupadd --system --gid 10001 velkor-agent \
 && useradd --system --uid 10001 --gid velkor-agent --home-dir /var/lib/velkor-agent \
      --no-create-home --shell /usr/sbin/nologin velkor-agent \
 && apt-get update \
 && apt-get install -y --no-install-recommends ca-certificates curl /tmp/deb/velkor-agent_*.deb \
 && rm -rf /var/lib/apt/lists/* /tmp/deb \
 && install -d -o velkor-agent -g velkor-agent -m 0750 /var/lib/velkor-agent /var/lib/velkor-agent/wal

# State (config/agent_id, the routing cache) in the working directory; the
# write-ahead log on a volume of its own, so a new container finds the backlog.
WORKDIR /var/lib/velkor-agent
ENV DLQ_DIR=/var/lib/velkor-agent/wal \
    VELKOR_PORT=10080
VOLUME ["/var/lib/velkor-agent/wal"]
USER 10001:10001
EXPOSE 10080 9464

HEALTHCHECK --interval=15s --timeout=3s --start-period=10s --retries=3 \
  CMD curl -fsS "http://127.0.0.1:${VELKOR_PORT}/health" || exit 1

# SIGTERM drains requests in progress for up to 10 s (docker stop waits 10 s
# by default: give it -t 15).
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/bin/velkor-agent"]
