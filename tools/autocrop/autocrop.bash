# bash completion for autocrop(1)
_autocrop() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        --dpi|--default-dpi|--margin|--quality|-j|--jobs)
            return ;;
        --page)
            COMPREPLY=($(compgen -W "all 0 1 2 3" -- "$cur"))
            return ;;
        --format)
            COMPREPLY=($(compgen -W "png jpeg tiff webp" -- "$cur"))
            return ;;
        --debug-dir|--review)
            COMPREPLY=($(compgen -d -- "$cur"))
            return ;;
        --crop|--overlay|--split|--files-from|--items-from)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--dpi --default-dpi --margin --page --crop --quality
            --format --overlay --regions --debug-dir --items --content-box --split --review --items-from --json --geometry -j --jobs
            --force --skip-existing -q --quiet -v --verbose --progress --no-progress
            --files-from -h --help --version" -- "$cur"))
        return
    fi
    COMPREPLY=($(compgen -f -X '!*.@(png|PNG|jpg|JPG|jpeg|JPEG|tif|TIF|tiff|TIFF|webp|WEBP|pnm|pbm|pgm|ppm)' -- "$cur")
               $(compgen -d -- "$cur"))
}
complete -o filenames -F _autocrop autocrop
