#!/usr/bin/env bats
# Runs by an ordinary user instead of root: what needs rights goes through
# sudo (a fresh environment, root), the rest stays the user's.

setup() {
  load helper
  setup_root
  write_creds
  as_user
  mkdir -p "$R/home/bob/.kestrune"
  mv "$R$CREDS_PATH" "$R/home/bob/.kestrune/creds.env"
  chown -R "$TEST_UID:$TEST_UID" "$R/home/bob"
}

BOB_CREDS=/home/bob/.kestrune/creds.env

@test "a user without Docker rights: Docker and the root-only places through sudo, the configuration the user's own" {
  fixture docker.user-denied
  run_installer --creds "$BOB_CREDS"
  [ "$status" -eq 0 ]
  [ ! -e "$R$BOB_CREDS" ]
  # /etc is root's, so the configuration is the user's own, 0600
  [ ! -e "$R/etc/kestrune-node.env" ]
  [ "$(stat -c '%a %u' "$R/home/bob/.config/kestrune-node.env")" = "600 $TEST_UID" ]
  grep -qx "KESTRUNE_SUPPLY_KEY=$SECRET_KEY" "$R/home/bob/.config/kestrune-node.env"
  [ "$(stat -c %u "$R/home/kestrune-nodes")" = 0 ]
  [ "$(stat -c '%a %u' "$R/var/lib/kestrune/node.container")" = "644 0" ]
  assert_node_run envf=/home/bob/.config/kestrune-node.env
  calls sudo | grep -q '^sudo docker run -d --name kestrune-node '
  [ -z "$(ls -A "$R/tmp")" ]
  [ -z "$(find "$R/home/bob" -name '.kestrune-node.env.*')" ]

  run_installer --uninstall
  [ "$status" -eq 0 ]
  [ ! -e "$R/home/bob/.config/kestrune-node.env" ]
  [ ! -e "$R/var/lib/kestrune/node.container" ]
}

@test "a user with Docker rights and a writable config folder needs no sudo: own files, and root-only places fall back" {
  mkdir -p "$R/home/bob/.config"
  chown "$TEST_UID:$TEST_UID" "$R/home/bob/.config"
  run_installer --creds "$BOB_CREDS"
  [ "$status" -eq 0 ]
  [ -z "$(calls sudo)" ]
  [ ! -e "$R/etc/kestrune-node.env" ]
  [ "$(stat -c '%a %u' "$R/home/bob/.config/kestrune-node.env")" = "600 $TEST_UID" ]
  # /home is root's: the weights go to the volume, with the reason
  [[ $(plain_output) == *"建不了自动选的权重目录 /home/kestrune-nodes（Permission denied）"* ]]
  [[ $(plain_output) == *"记不下容器编号 /var/lib/kestrune/node.container"* ]]
  assert_node_run weights=kestrune-merrow:/data envf=/home/bob/.config/kestrune-node.env

  run_installer --uninstall
  [ "$status" -eq 0 ]
  [ ! -e "$R/home/bob/.config/kestrune-node.env" ]
}

@test "a user on a machine without Docker: the packages come through sudo, non-interactive in sudo's fresh environment" {
  stub_off docker
  fixture docker.user-denied
  run_installer --creds "$BOB_CREDS"
  [ "$status" -eq 0 ]
  calls sudo | grep -qx "sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=30 install -y docker.io curl ca-certificates"
  [ -s "$R/etc/docker/daemon.json" ]
  assert_node_run envf=/home/bob/.config/kestrune-node.env
}

@test "a re-run by a user without Docker rights reads root's earlier configuration through sudo" {
  local args
  for args in "" "--creds $BOB_CREDS"; do
    setup_root "rerun${args:+-creds}"
    as_user
    fixture docker.user-denied
    write_prev_env reused-rig
    [ "$(stat -c '%a %u' "$R/etc/kestrune-node.env")" = "600 0" ]
    # shellcheck disable=SC2086  # no arguments, or the option and its path
    run_installer $args
    [ "$status" -eq 0 ]
    [[ $output == *"复用它续跑（免装机码）"* ]]
    grep -qx "KESTRUNE_CENTER_HOST=prev.example.net" "$R/home/bob/.config/kestrune-node.env"
    grep -qx "KESTRUNE_NAME=reused-rig" "$R/home/bob/.config/kestrune-node.env"
    grep -qx "KESTRUNE_SUPPLY_KEY=$SECRET_KEY" "$R/home/bob/.config/kestrune-node.env"
    assert_node_run envf=/home/bob/.config/kestrune-node.env
  done
}
