#!/usr/bin/env bats
# Step 2/5: the version probe, the local image, pull and the offline package.

setup() {
  load helper
  setup_root
  write_creds
}

@test "a local image at the wanted version is used: no pull, no download" {
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  [[ $output == *"✅ 本地镜像 kestrune-node:latest 已是版本 1.4.2"* ]]
  ! calls docker | grep -q '^docker \(pull\|load\|rmi\)'
  # the only request is the version probe: not following the redirect, 15 s
  [ "$(calls curl)" = "curl -sS -o /dev/null --max-time 15 --proto =https -w %\{redirect_url\} https://center.example.net/download/kestrune-node.tar.gz" ]
}

@test "a local image without a version label is removed with the other node tags and fetched anew" {
  image_local kestrune-node:latest ""
  image_local kestrune-node:1.3.0 1.3.0
  image_local other/tool:1 1
  fixture docker.pull-label 1.4.2
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  calls docker | grep -qx "docker rmi -f kestrune-node:1.3.0"
  ! has_image kestrune-node:1.3.0
  has_image other/tool:1
  [[ $output == *"  取镜像 1.4.2…"* ]]
  calls docker | grep -qx "docker pull kestrune-node:latest"
  [ "$(cat "$R/fx/images/kestrune-node:latest")" = 1.4.2 ]
}

@test "an older local image is replaced; without an answer from the center the local image is kept" {
  image_local kestrune-node:latest 1.3.9
  fixture docker.pull-label 1.4.2
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  calls docker | grep -qx "docker pull kestrune-node:latest"

  setup_root no-answer
  write_creds
  image_local kestrune-node:latest 1.3.9
  no_fixture curl.redirect
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  ! calls docker | grep -q '^docker \(pull\|rmi\)'
  [[ $output == *"本地已有镜像 kestrune-node:latest（版本 1.3.9）"* ]]
}

@test "pull fails: the offline package is fetched over HTTPS and its version-only tag gets the wanted name" {
  image_gone kestrune-node:latest
  fixture curl.package "kestrune-node:1.4.2 1.4.2"
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  calls docker | grep -qx "docker pull kestrune-node:latest"
  calls curl | grep -q "^curl -fL --proto =https --proto-redir =https --max-time 1800 --progress-bar -o /tmp/kestrune-pkg\.[^ ]*/kestrune-node.tar.gz https://center.example.net/download/kestrune-node.tar.gz$"
  [[ $output == *"  下载完成，正在导入镜像（可能要一两分钟）…"* ]]
  [[ $output == *"  Loaded image: kestrune-node:1.4.2"* ]]
  calls docker | grep -qx "docker tag kestrune-node:1.4.2 kestrune-node:latest"
  has_image kestrune-node:latest
  # the temporary download folder is gone
  [ -z "$(ls -A "$R/tmp")" ]
  save_log success-offline-package
}

@test "a package without the wanted image stops with the tag message" {
  image_gone kestrune-node:latest
  fixture curl.package "other/image:9 9"
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 1 ]
  [[ $output == *"导入后仍找不到镜像 kestrune-node:latest（包内 tag 与预期不符，请用 --image 指定正确的标签）"* ]]
  [ -z "$(ls -A "$R/tmp")" ]
  save_log image-tag-mismatch
}

@test "a failed package download stops naming the address" {
  image_gone kestrune-node:latest
  run_installer --creds "$CREDS_PATH" --image-url https://cdn.example.net/pkg/node.tar.gz
  [ "$status" -eq 1 ]
  [[ $output == *"下载离线镜像包失败：https://cdn.example.net/pkg/node.tar.gz"* ]]
  save_log image-download-failed
}

@test "a package address that is not HTTPS is refused before any download" {
  run_installer --creds "$CREDS_PATH" --image-url http://cdn.example.net/kestrune-node.tar.gz
  [ "$status" -eq 1 ]
  [[ $output == *"https://"* ]]
  [ -z "$(calls curl)" ]
}
