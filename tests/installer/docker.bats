#!/usr/bin/env bats
# Step 1/5: getting Docker installed and answering; elevation for a non-root user.

setup() {
  load helper
  setup_root
  write_creds
}

@test "no Docker on Linux: installed with apt-get, service enabled, registry mirrors written" {
  stub_off docker
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  calls apt-get | grep -qx "apt-get -o DPkg::Lock::Timeout=30 install -y docker.io curl ca-certificates"
  calls systemctl | grep -qx "systemctl enable --now docker"
  calls systemctl | grep -qx "systemctl restart docker"
  grep -q '"registry-mirrors": \["https://[^"]*", "https://[^"]*"\]' "$R/etc/docker/daemon.json"
}

@test "apt's lock held by unattended-upgrades is waited for, within a bound" {
  local held expect
  while read -r held expect; do
    setup_root "lock-$held"
    write_creds
    stub_off docker
    fixture apt-get.locked "$held"
    run_installer --creds "$CREDS_PATH"
    [[ $output == *"正占着 apt 锁，等它结束"* ]]
    if [ "$expect" = installed ]; then
      [ "$status" -eq 0 ]
      [ "$(calls sleep | grep -cx 'sleep 30')" -eq "$held" ]
      calls apt-get | grep -q " install -y docker.io "
      assert_node_run
    else
      [ "$status" -eq 1 ]
      [[ $output == *"错误：apt 装 docker 失败"* ]]
      # twenty tries in all, 30 s apart
      [ "$(calls sleep | grep -cx 'sleep 30')" -eq 19 ]
      [ "$(calls apt-get | wc -l)" -eq 20 ]
    fi
  done <<'EOF'
2 installed
always failed
EOF
}

@test "Arch: Docker comes with a full system upgrade, never a partial one" {
  stub_off docker apt-get
  stub_on pacman
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  [ "$(calls pacman)" = "pacman -Syu --needed --noconfirm docker" ]
}

@test "RHEL family: a docker command that is podman's imitation is named as such before anything else fails" {
  local how
  for how in installed present; do
    setup_root "podman-$how"
    write_creds
    if [ "$how" = installed ]; then
      stub_off docker apt-get
      stub_on dnf
      fixture dnf.docker-is-podman
    else
      fixture docker.podman
    fi
    run_installer --creds "$CREDS_PATH"
    [ "$status" -eq 1 ]
    [[ $output == *"错误：这台机器的 docker 命令其实是 podman（podman-docker 包）"*"docker-ce"* ]]
    [[ $output != *"GPU"* ]]
    [ -z "$(calls docker | grep '^docker run')" ]
  done
}

@test "without systemd (WSL): the daemon is started with service" {
  local how
  for how in stopped fresh; do
    setup_root "no-systemd-$how"
    write_creds
    rm -rf "$R/run/systemd"
    stub_on service
    fixture docker.down
    fixture service.starts-docker
    if [ "$how" = fresh ]; then stub_off docker; fi
    run_installer --creds "$CREDS_PATH"
    [ "$status" -eq 0 ]
    calls service | grep -qx "service docker start"
    assert_node_run
  done
  calls service | grep -qx "service docker restart"
}

@test "a daemon configuration that exists already is kept" {
  stub_off docker
  mkdir -p "$R/etc/docker"
  echo '{"data-root": "/srv/docker"}' >"$R/etc/docker/daemon.json"
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  [ "$(cat "$R/etc/docker/daemon.json")" = '{"data-root": "/srv/docker"}' ]
}

@test "each package manager's failure stops with its own message" {
  local pm msg
  while IFS='|' read -r pm msg; do
    setup_root "$pm"
    write_creds
    stub_off docker apt-get
    stub_on "$pm"
    fixture "$pm.fails"
    run_installer --creds "$CREDS_PATH"
    [ "$status" -eq 1 ]
    [[ $output == *"错误：$msg"* ]]
  done <<'EOF'
apt-get|apt 装 docker 失败
dnf|dnf 装 docker 失败
yum|yum 装 docker 失败
pacman|pacman 装 docker 失败
EOF
}

@test "no known package manager: nothing is downloaded, the manual-install message names Docker's page" {
  stub_off docker apt-get
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 1 ]
  [[ $output == *"自动装 Docker 失败，请手动装后重试"* ]]
  [[ $output == *"https://docs.docker.com/engine/install/"* ]]
  [ -z "$(calls curl)" ]
  save_log docker-install-failed
}

@test "--no-docker-install without Docker stops with the no-Docker message" {
  stub_off docker
  run_installer --creds "$CREDS_PATH" --no-docker-install
  [ "$status" -eq 1 ]
  [[ $output == *"没装 Docker。去掉 --no-docker-install 可让脚本自动安装"* ]]
  [ -z "$(calls apt-get)" ]
  save_log no-docker
}

@test "systems without a package route for Docker stop with their own message" {
  local os msg
  while IFS='|' read -r os msg; do
    setup_root "$os"
    write_creds
    stub_off docker
    fixture uname-s "$os"
    run_installer --creds "$CREDS_PATH"
    [ "$status" -eq 1 ]
    [[ $output == *"$msg"* ]]
    [ -z "$(calls apt-get)" ]
  done <<'EOF'
Darwin|Docker Desktop（https://www.docker.com/products/docker-desktop/）
MINGW64_NT-10.0-19045|Windows 请先装 Docker Desktop 后重试
FreeBSD|不认识的系统 FreeBSD，请手动装 Docker
EOF
}

@test "a daemon that never answers: 30 waits of 2 s, then the daemon message" {
  fixture docker.down
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 1 ]
  [ "$(calls sleep | grep -cx 'sleep 2')" -eq 30 ]
  calls systemctl | grep -qx "systemctl enable --now docker"
  [[ $output == *"Docker 守护进程起不来（macOS/Windows 请确认 Docker Desktop 已启动）"* ]]
  save_log docker-daemon-down
}

@test "a stopped daemon is started and the install goes on" {
  fixture docker.down
  fixture systemctl.starts-docker
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  [ "$(calls sleep | grep -cx 'sleep 2')" -eq 1 ]
  [[ $output == *"  Docker version 24.0.7, build afdd53b"* ]]
}

@test "macOS: a stopped Docker Desktop is opened" {
  fixture uname-s Darwin
  fixture docker.down
  stub_on open
  run_installer --creds "$CREDS_PATH" --cpu
  [ "$status" -eq 1 ]
  calls open | grep -qx "open -a Docker"
}

@test "a user for whom docker needs rights: every docker command goes through sudo" {
  fixture id-u 1000
  fixture docker.user-denied
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  # only the probe of the user's own access runs without sudo
  local direct=$(($(calls docker | wc -l) - $(calls sudo | grep -c '^sudo docker ')))
  [ "$direct" -eq 1 ]
  [ "$(calls docker | head -n 1)" = "docker info" ]
  calls sudo | grep -q '^sudo docker run -d --name kestrune-node '
  calls sudo | grep -q '^sudo docker image inspect '
}
