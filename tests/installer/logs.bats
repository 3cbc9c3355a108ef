#!/usr/bin/env bats
# The reference logs in tests/data/installer-out, read through the runner's
# stage and diagnosis tables, give what their README promises the runner.

setup() {
  load helper
}

readme_rows() {
  awk -F'|' 'NF >= 7 && $2 ~ /\.log *$/ {
    for (i = 2; i <= 6; i++) { gsub(/^ +| +$/, "", $i) }
    printf "%s|%s|%s|%s|%s\n", $2, $3, $4, $5, $6
  }' "$LOG_DIR/README"
}

@test "every reference log maps to the stage, diagnosis and reason its README row names" {
  local file status stage diag reason rows=0
  while IFS='|' read -r file status stage diag reason; do
    rows=$((rows + 1))
    [ -f "$LOG_DIR/$file" ]
    diff -u <(printf '%s\t%s\t%s\n' "$stage" "$diag" "$reason") <(runner_view "$LOG_DIR/$file" "$status")
  done < <(readme_rows)
  [ "$rows" -ge 10 ]
}

@test "every reference log has a README row" {
  local f
  for f in "$LOG_DIR"/*.log; do
    readme_rows | cut -d'|' -f1 | grep -qx "${f##*/}"
  done
}

@test "the reference logs carry no secret" {
  ! grep -lF -e "$SECRET_KEY" -e "$SECRET_TOKEN" "$LOG_DIR"/*.log
}
