# Scenario files: see sim/README.md for the format. Sourced.

# Each variant key with the pattern its value must match and its default.
# The default "-" means: not set.
declare -A variant_pattern=(
  [ssh]='^(openssh|dropbear|none|silent)$'
  [auth]='^(both|password|kbd)$'
  [password]='^[^[:space:]]*$'
  [kelva]='^(yes|no)$'
  [ui]='^[0-9][0-9A-Za-z.]*$'
  [www]='^[0-9]+[kmg]$'
  [web]='^(http|https|http\+https|off|none)$'
  [tls]='^(standard|strong)$'
  [webtls]='^(openssl|gnutls)$'
  [layout]='^(shipped|edited|plain)$'
  [cert]='^(factory|rsa|ecdsa|expired)$'
  [clock]='^[+-]?[0-9]+$'
  [tz]='^[A-Za-z0-9_+,./:<>-]+$'
  [sudo]='^(yes|no)$'
  [sqlite]='^(yes|no)$'
  [launcher]='^(initd|rcd|respawn|none)$'
  [runtime]='^(none|cropctlbasic|nomarker|older)$'
  [plc]='^(yes|no)$'
  [firmware]='^[0-9A-Za-z.()_-]+$'
  [usrbin]='^[0-9]+[kmg]$'
  [tar]='^(gzip|nogzip)$'
  [db]='^(yes|no)$'
  [testdb]='^(ok|damaged|hotjournal|none)$'
  [logdb]='^(ok|leftover|none)$'
  [kbus]='^(standard|empty)$'
  [pidof]='^(yes|no)$'
  [sftp]='^(full|nolist)$'
  [zones]='^(short|full)$'
  [cropctl]='^(no|alone|both)$'
)
declare -A variant_default=(
  [ssh]=openssh [auth]=both [password]='' [kelva]=yes [ui]=- [www]=64m
  [web]=http+https [tls]=standard [webtls]=openssl [layout]=shipped [cert]=factory [clock]=0 [tz]=CET-1CEST,M3.5.0,M10.5.0/3 [sudo]=yes
  [sqlite]=yes [launcher]=initd [runtime]=none [plc]=no [firmware]='03.10.08(22)' [usrbin]=256m [tar]=gzip [db]=yes
  [testdb]=ok [logdb]=ok [kbus]=standard [pidof]=yes [sftp]=full
  [zones]=short [cropctl]=no
)
variant_order=(ssh auth password kelva ui www web tls webtls layout cert clock tz sudo sqlite launcher runtime plc firmware usrbin tar db
  testdb logdb kbus pidof sftp
  zones cropctl)

scenario_parse() {
  local file=$1 line lineno=0 word name addr kv key val
  ctl_names=() ctl_addrs=() ctl_variants=() ctl_passwords=() ctl_settings=()
  rel_names=() rel_addrs=() rel_rates=() rel_offers=()
  pc_addr="" pc2_addr="" subnet=""
  declare -A seen_addr=() seen_name=()
  while IFS= read -r line || [ -n "$line" ]; do
    lineno=$((lineno + 1))
    line=${line%%#*}
    read -r -a word <<<"$line"
    [ ${#word[@]} -eq 0 ] && continue
    case ${word[0]} in
      subnet)
        [[ ${word[1]:-} =~ ^10\.213\.([0-9]{1,3})\.0/24$ ]] && [ "${BASH_REMATCH[1]}" -le 255 ] ||
          die "$file:$lineno: the subnet must be 10.213.N.0/24."
        subnet=${word[1]%.0/24}
        ;;
      pc|pc2)
        [ -n "$subnet" ] || die "$file:$lineno: \"subnet\" must come first."
        scenario_check_addr "$file:$lineno" "${word[1]:-}"
        [ -z "${seen_addr[${word[1]}]:-}" ] || die "$file:$lineno: address ${word[1]} is used twice."
        seen_addr[${word[1]}]=1
        if [ "${word[0]}" = pc ]; then pc_addr=${word[1]}; else pc2_addr=${word[1]}; fi
        ;;
      controller)
        [ -n "$subnet" ] || die "$file:$lineno: \"subnet\" must come first."
        name=${word[1]:-}
        addr=${word[2]:-}
        valid_name "$name" && [ "$name" != pc ] ||
          die "$file:$lineno: \"$name\" is not a controller name (a-z, 0-9, -, at most 20)."
        [ -z "${seen_name[$name]:-}" ] || die "$file:$lineno: controller $name is named twice."
        seen_name[$name]=1
        scenario_check_addr "$file:$lineno" "$addr"
        [ -z "${seen_addr[$addr]:-}" ] || die "$file:$lineno: address $addr is used twice."
        seen_addr[$addr]=1
        declare -A v=()
        for key in "${variant_order[@]}"; do v[$key]=${variant_default[$key]}; done
        for kv in "${word[@]:3}"; do
          [[ $kv == *=* ]] || die "$file:$lineno: \"$kv\" is not KEY=VALUE."
          key=${kv%%=*}
          val=${kv#*=}
          [ -n "${variant_pattern[$key]:-}" ] || die "$file:$lineno: unknown variant \"$key\"."
          [[ $val =~ ${variant_pattern[$key]} ]] || die "$file:$lineno: \"$val\" is not a value of $key."
          v[$key]=$val
        done
        local shown="" settings="" q
        for key in "${variant_order[@]}"; do
          val=${v[$key]}
          if [ "$key" = password ]; then
            if [ -n "$val" ]; then settings+="v_password_set=yes"$'\n'; else settings+="v_password_set=no"$'\n'; fi
            if [ -n "$val" ]; then shown+=" password=set"; else shown+=" password=empty"; fi
            continue
          fi
          printf -v q '%q' "$val"
          settings+="v_$key=$q"$'\n'
          [ "$val" = "${variant_default[$key]}" ] && [ "$key" != ssh ] && continue
          shown+=" $key=$val"
        done
        ctl_names+=("$name")
        ctl_addrs+=("$addr")
        ctl_passwords+=("${v[password]}")
        ctl_variants+=("${shown# }")
        ctl_settings+=("$settings")
        unset v
        ;;
      release)
        [ -n "$subnet" ] || die "$file:$lineno: \"subnet\" must come first."
        name=${word[1]:-}
        addr=${word[2]:-}
        valid_name "$name" && [ "$name" != pc ] ||
          die "$file:$lineno: \"$name\" is not a host name (a-z, 0-9, -, at most 20)."
        [ -z "${seen_name[$name]:-}" ] || die "$file:$lineno: $name is named twice."
        seen_name[$name]=1
        scenario_check_addr "$file:$lineno" "$addr"
        [ -z "${seen_addr[$addr]:-}" ] || die "$file:$lineno: address $addr is used twice."
        seen_addr[$addr]=1
        local rate=256 offer=-
        for kv in "${word[@]:3}"; do
          case $kv in
            rate=*) rate=${kv#rate=}; [[ $rate =~ ^[1-9][0-9]*$ ]] || die "$file:$lineno: \"$rate\" is not a rate in KiB/s." ;;
            offer=*) offer=${kv#offer=}; [[ $offer =~ ^[0-9][0-9A-Za-z.]*$ ]] || die "$file:$lineno: \"$offer\" is not a version." ;;
            *) die "$file:$lineno: unknown release host setting \"$kv\" (rate=KIB_PER_S, offer=VERSION)." ;;
          esac
        done
        rel_names+=("$name")
        rel_addrs+=("$addr")
        rel_rates+=("$rate")
        rel_offers+=("$offer")
        ;;
      *)
        die "$file:$lineno: unknown line \"${word[0]}\" (expected subnet, pc, pc2, controller or release)."
        ;;
    esac
  done <"$file"
  [ -n "$pc_addr" ] || die "$file: no \"pc\" line."
  [ ${#ctl_names[@]} -gt 0 ] || die "$file: no controller."
}

scenario_check_addr() {
  local where=$1 a=$2
  [[ $a =~ ^10\.213\.([0-9]{1,3})\.([0-9]{1,3})$ ]] ||
    die "$where: \"$a\" is not an address in $subnet.0/24."
  [ "10.213.${BASH_REMATCH[1]}" = "$subnet" ] || die "$where: $a is outside $subnet.0/24."
  [ "${BASH_REMATCH[2]}" -ge 1 ] && [ "${BASH_REMATCH[2]}" -le 254 ] ||
    die "$where: $a is not a host address."
}
