#!/usr/bin/env bash
# Deploy script.
set -euo pipefail
source ./lib.sh
. ./env.sh
export PATH="/opt/bin:$PATH"
TARGET=prod
readonly RETRIES=3

deploy() {
    echo "deploying $TARGET"
    local x=1
    rsync -a . "$TARGET:"
}

function cleanup {
    rm -rf "$TMP"
}

build()
{
    make all
}

log() { echo "$@"; }

if [ "$X" = "1" ]; then
    Y=2
fi
while read -r line; do n=1; done
deploy
