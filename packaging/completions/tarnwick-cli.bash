# SPDX-License-Identifier: MIT
# bash completion for tarnwick-cli.

_tarnwick_cli() {
    local cur prev
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}

    case $prev in
        --rotate)
            COMPREPLY=($(compgen -W '90 180 270' -- "$cur"))
            return ;;
        --flip)
            COMPREPLY=($(compgen -W 'horizontal vertical' -- "$cur"))
            return ;;
        --imperfect-jpeg)
            COMPREPLY=($(compgen -W 're-encode trim tag' -- "$cur"))
            return ;;
        --shard)
            COMPREPLY=($(compgen -W 'slurm k8s 1/2 2/2' -- "$cur"))
            return ;;
        -o | --output)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -d -- "$cur"))
            return ;;
        --files-from | --report)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --ext)
            COMPREPLY=($(compgen -W 'jpg jpeg png gif tif tiff bmp heic heif avif webp' -- "$cur"))
            return ;;
        --backup)
            COMPREPLY=($(compgen -W 'bak orig' -- "$cur"))
            return ;;
        -j | --jobs | --max-memory | --memory-budget)
            return ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-h --help --version --rotate --counterclockwise --ccw
            --flip --upright -o --output --in-place --backup --ext --files-from -0 --null
            --skip-existing --keep-dates --report --shard --imperfect-jpeg -j --jobs
            -q --quiet -v --verbose --no-auto-orient --lossless-only --max-memory
            --memory-budget' -- "$cur"))
        return
    fi
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
}

complete -F _tarnwick_cli tarnwick-cli
