#!/bin/bash
set -e

deploy() {
  echo hi
  run
}

main() {
  deploy
}
