#!/usr/bin/env bats
# Options, the four credential sources, the environment file and uninstall.

setup() {
  load helper
  setup_root
}

NODE_ID=c0ffee0123456789abcdef0123456789abcdef0123456789abcdef0123456789

expected_env() {
  printf '%s\n' \
    "KESTRUNE_CENTER=https://center.example.net" \
    "KESTRUNE_CENTER_HOST=center.example.net" \
    "KESTRUNE_FRP_PORT=7000" \
    "KESTRUNE_SUPPLY_KEY=$SECRET_KEY" \
    "KESTRUNE_FRP_TOKEN=$SECRET_TOKEN" \
    "KESTRUNE_LOCAL_PORT=1930" \
    "KESTRUNE_NAME=rig-01" \
    "KESTRUNE_QUANT=IQ2_XS" \
    "KESTRUNE_CONTEXT=65536" \
    "KESTRUNE_SLOTS=6" \
    "KESTRUNE_IDLE_DETECT=off" \
    "KESTRUNE_ENGINE_CMD="
}

@test "the client's invocation installs: credentials read and deleted, environment file 0600 in key order" {
  write_creds
  installer_env SLOTS=6
  run_installer --creds "$CREDS_PATH" --no-idle-detect
  [ "$status" -eq 0 ]
  [ ! -e "$R$CREDS_PATH" ]
  diff -u <(expected_env) "$R/etc/kestrune-node.env"
  [ "$(stat -c %a "$R/etc/kestrune-node.env")" = 600 ]
  [[ $output == *"凭据已从 $CREDS_PATH 读入并删除（不回显）"* ]]
  # no temporary copy of the secrets is left anywhere
  [ -z "$(find "$R/etc" "$R/tmp" -name '*kestrune-node.env.*')" ]
  [[ $output == *"============== 节点已上线（全容器模式）=============="* ]]
  save_log success
}

@test "an unknown option stops with status 1 before anything is done" {
  write_creds
  run_installer --creds "$CREDS_PATH" --bogus
  [ "$status" -eq 1 ]
  [[ $output == *"未知参数 --bogus"* ]]
  [ -z "$(calls docker)" ]
  [ -e "$R$CREDS_PATH" ]
}

@test "an option without its value stops with status 1" {
  run_installer --uninstall --data-dir
  [ "$status" -eq 1 ]
  [[ $output == *"--data-dir"* ]]
  [ -z "$(calls docker)" ]
}

@test "a node name with spaces, quotes, \$(...) and backticks reaches the environment file unchanged, nothing runs" {
  local name
  name="my rig \"A\" 'b' \$(touch /pwned1) \`touch /pwned2\` \${HOME} ; touch /pwned3 a=b"
  # from the credentials file
  write_creds "KESTRUNE_NODE_NAME=$name"
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  grep -qxF "KESTRUNE_NAME=$name" "$R/etc/kestrune-node.env"
  [ -z "$(find "$R" -maxdepth 1 -name 'pwned*')" ]
  ! grep -q '^touch' "$R/calls/all.log"

  # from an earlier environment file, with no credentials at all
  setup_root again
  write_prev_env "$name"
  run_installer
  [ "$status" -eq 0 ]
  grep -qxF "KESTRUNE_NAME=$name" "$R/etc/kestrune-node.env"
  [ -z "$(find "$R" -maxdepth 1 -name 'pwned*')" ]
}

@test "a value with a line break is refused instead of adding keys to the environment file" {
  write_creds
  run_installer --creds "$CREDS_PATH" --engine-cmd $'llama-server\nKESTRUNE_FRP_TOKEN=other'
  [ "$status" -eq 1 ]
  [[ $output == *"配置值里不能有换行"* ]]
  [ ! -e "$R/etc/kestrune-node.env" ]
}

@test "a missing credentials file without an earlier configuration stops, on standard error" {
  run_installer_split --creds /root/.kestrune/kestrune-creds-gone.env
  [ "$status" -eq 1 ]
  [ -z "$stdout_text" ]
  [[ $stderr_text == *"⚠️ 凭据文件不存在：/root/.kestrune/kestrune-creds-gone.env"* ]]
  [[ $stderr_text == *"凭据文件不存在：/root/.kestrune/kestrune-creds-gone.env，本机也没有上次安装的配置。请回客户端重新生成装机码。"* ]]
  [ -z "$(calls docker)" ]
  save_log creds-missing
}

@test "a missing credentials file with an earlier configuration warns on standard error and resumes with it" {
  write_prev_env
  run_installer_split --creds /root/.kestrune/kestrune-creds-gone.env
  [ "$status" -eq 0 ]
  [[ $stderr_text == *"⚠️ 凭据文件不存在：/root/.kestrune/kestrune-creds-gone.env"* ]]
  [[ $stderr_text == *"重新生成装机码"* ]]
  [[ $stdout_text != *"凭据文件不存在"* ]]
  [[ $stdout_text == *"发现上次安装的配置 /etc/kestrune-node.env"* ]]
  grep -qx "KESTRUNE_CENTER=https://prev.example.net" "$R/etc/kestrune-node.env"
  grep -qx "KESTRUNE_QUANT=IQ3_S" "$R/etc/kestrune-node.env"
  grep -qx "KESTRUNE_CONTEXT=32768" "$R/etc/kestrune-node.env"
  grep -qx "KESTRUNE_NAME=old-rig" "$R/etc/kestrune-node.env"
}

@test "an earlier configuration is found under \$HOME/.config when /etc has none" {
  write_prev_env
  mkdir -p "$R/root/.config"
  mv "$R/etc/kestrune-node.env" "$R/root/.config/kestrune-node.env"
  run_installer
  [ "$status" -eq 0 ]
  [[ $output == *"发现上次安装的配置 /root/.config/kestrune-node.env"* ]]
  grep -qx "KESTRUNE_CENTER_HOST=prev.example.net" "$R/etc/kestrune-node.env"
}

@test "when /etc is not writable the environment file goes to KESTRUNE_ENVF, else under \$HOME/.config" {
  local envf expect
  while read -r envf expect; do
    setup_root "ro-${envf//\//}"
    write_creds
    touch "$R/.etc-readonly"
    mkdir -p "$R/srv"
    if [ "$envf" != - ]; then installer_env "KESTRUNE_ENVF=$envf"; fi
    run_installer --creds "$CREDS_PATH"
    [ "$status" -eq 0 ]
    [ ! -e "$R/etc/kestrune-node.env" ]
    grep -qx "KESTRUNE_SUPPLY_KEY=$SECRET_KEY" "$R$expect"
    [ "$(stat -c %a "$R$expect")" = 600 ]
    node_run | grep -q -- "--env-file $expect "
  done <<'EOF'
/srv/node.env /srv/node.env
- /root/.config/kestrune-node.env
EOF
}

@test "--claim redeems the code over HTTPS, the reply fills the options, the code stays off the command line" {
  fixture curl.claim "{\"center_host\":\"claim.example.net\",\"api\":\"https:\\/\\/claim.example.net\",\"supply_key\":\"$SECRET_KEY\",\"frp_token\":\"$SECRET_TOKEN\",\"model\":\"IQ3_S\",\"context\":98304,\"image\":\"kestrune-node:latest\",\"image_url\":\"https://cdn.example.net/p/kestrune-node.tar.gz\",\"public_model\":\"x\"}"
  installer_env CLAIM_API=https://center.example.net//
  run_installer --claim 'KS-AB"C\-1234'
  [ "$status" -eq 0 ]
  [[ $output == *"==> 0/5 用装机码向中心换取凭据（https://center.example.net）"* ]]
  [[ $output == *"凭据已拿到（不回显）"* ]]
  [ "$(cat "$R/calls/claim-body")" = '{"code":"KS-AB\"C\\-1234","hostname":"rig-01"}' ]
  calls curl | grep -q ' --max-time 20 .*https://center.example.net/node/claim$'
  ! grep -q 'KS-AB' "$R/calls/all.log"
  grep -qx "KESTRUNE_CENTER=https://claim.example.net" "$R/etc/kestrune-node.env"
  grep -qx "KESTRUNE_CENTER_HOST=claim.example.net" "$R/etc/kestrune-node.env"
  grep -qx "KESTRUNE_SUPPLY_KEY=$SECRET_KEY" "$R/etc/kestrune-node.env"
  grep -qx "KESTRUNE_QUANT=IQ3_S" "$R/etc/kestrune-node.env"
  grep -qx "KESTRUNE_CONTEXT=98304" "$R/etc/kestrune-node.env"
  # the package address from the reply is the one probed for the version
  calls curl | grep -q 'redirect_url.* https://cdn.example.net/p/kestrune-node.tar.gz$'
}

@test "--claim keeps a tier and context given on the command line" {
  fixture curl.claim "{\"center_host\":\"claim.example.net\",\"supply_key\":\"$SECRET_KEY\",\"frp_token\":\"$SECRET_TOKEN\",\"model\":\"IQ3_S\",\"context\":98304}"
  run_installer --claim KS-1 --model Q2_0 --context 4096
  [ "$status" -eq 0 ]
  grep -qx "KESTRUNE_QUANT=Q2_0" "$R/etc/kestrune-node.env"
  grep -qx "KESTRUNE_CONTEXT=4096" "$R/etc/kestrune-node.env"
  # no API in the reply: the default control-plane address
  grep -qx "KESTRUNE_CENTER=http://claim.example.net:8801" "$R/etc/kestrune-node.env"
}

@test "a failed redeem stops with the claim message: no answer, or an error answer whatever its body" {
  local answer
  for answer in none 410 500; do
    setup_root "redeem-$answer"
    if [ "$answer" != none ]; then
      fixture curl.claim-status "$answer"
      fixture curl.claim "{\"error\":\"claim code used\",\"center_host\":\"claim.example.net\",\"supply_key\":\"$SECRET_KEY\",\"frp_token\":\"$SECRET_TOKEN\"}"
    fi
    run_installer --claim KS-0000-0000
    [ "$status" -eq 1 ]
    [[ $output == *"装机码兑换失败（网络不通或码无效）"* ]]
    [ -z "$(calls docker)" ]
    [ ! -e "$R/etc/kestrune-node.env" ]
  done
}

@test "CLAIM_API over plain http:// is taken only for a loopback address" {
  local api verdict
  fixture curl.claim "{\"center_host\":\"claim.example.net\",\"supply_key\":\"$SECRET_KEY\",\"frp_token\":\"$SECRET_TOKEN\"}"
  while read -r api verdict; do
    setup_root "api-${api//[^a-z0-9]/_}"
    fixture curl.claim "{\"center_host\":\"claim.example.net\",\"supply_key\":\"$SECRET_KEY\",\"frp_token\":\"$SECRET_TOKEN\"}"
    installer_env "CLAIM_API=$api"
    run_installer --claim KS-1
    if [ "$verdict" = ok ]; then
      [ "$status" -eq 0 ]
      [[ $(calls curl | tr -d '\\') == *" --proto =http "*" $api/node/claim"* ]]
    else
      [ "$status" -eq 1 ]
      [[ $output == *"CLAIM_API 必须是 https:// 地址"*"$api"* ]]
      [ -z "$(calls curl)" ]
      [ -z "$(calls docker)" ]
    fi
  done <<'EOF'
http://127.0.0.1:8801 ok
http://localhost:8801 ok
http://[::1]:8801 ok
http://center.example.net refused
http://127.0.0.1.example.net:8801 refused
http://127.0.0.1@center.example.net refused
http://10.0.0.5:8801 refused
ftp://center.example.net refused
EOF
}

@test "no credentials from any source stops with the missing-values message" {
  write_creds "KESTRUNE_FRP_TOKEN="
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 1 ]
  [[ $output == *"缺少参数：用 --claim <装机码> 一键装，或手动给 --center-host / --supply-key / --frp-token"* ]]
  [ ! -e "$R$CREDS_PATH" ]
  [ ! -e "$R/etc/kestrune-node.env" ]
}

@test "the credentials file is deleted at once, also when the install fails later" {
  write_creds
  stub_off docker
  run_installer --creds "$CREDS_PATH" --no-docker-install
  [ "$status" -eq 1 ]
  [ ! -e "$R$CREDS_PATH" ]
}

@test "--uninstall with other options only uninstalls" {
  write_creds
  write_prev_env
  run_installer --creds "$CREDS_PATH" --cpu --uninstall --data-dir /data/w --claim KS-1
  [ "$status" -eq 0 ]
  [ "$(calls docker)" = "docker rm -f kestrune-node" ]
  [ -z "$(calls curl)" ]
  [ ! -e "$R/etc/kestrune-node.env" ]
  [ -e "$R$CREDS_PATH" ]
  [ ! -e "$R/data" ]
  [[ $output == *"已卸载：容器与配置已删。"* ]]
  [[ $output == *"/data/kestrune-nodes"* ]]
  [[ $output == *"docker volume rm kestrune-merrow"* ]]
  save_log uninstall
}

@test "uninstall removes the environment file wherever an install may have put it, and the container marker" {
  write_prev_env
  mkdir -p "$R/srv" "$R/root/.config" "$R/home/bob/.config" "$R/var/lib/kestrune"
  printf '%s\n' "root:x:0:0:root:/root:/bin/bash" "bob:x:1000:1000:Bob:/home/bob:/bin/bash" >"$R/etc/passwd"
  local f
  for f in /srv/node.env /root/.config/kestrune-node.env /home/bob/.config/kestrune-node.env; do
    cp "$R/etc/kestrune-node.env" "$R$f"
  done
  echo keep >"$R/home/bob/.config/other.conf"
  echo "$NODE_ID" >"$R/var/lib/kestrune/node.container"
  installer_env KESTRUNE_ENVF=/srv/node.env SUDO_USER=bob
  run_installer --uninstall
  [ "$status" -eq 0 ]
  [ -z "$(find "$R/etc" "$R/srv" "$R/root" "$R/home" -name 'kestrune-node.env')" ]
  [ ! -e "$R/var/lib/kestrune/node.container" ]
  [ "$(cat "$R/home/bob/.config/other.conf")" = keep ]
}
