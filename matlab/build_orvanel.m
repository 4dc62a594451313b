function sources = build_orvanel(outdir)
%BUILD_ORVANEL  Compile the Orvanel MEX function from this source tree.
%   BUILD_ORVANEL compiles Orvanel (the gateway and the removal core) into
%   the folder of this script, beside the Orvanel.m help file.
%
%   BUILD_ORVANEL(OUTDIR) puts the compiled module in OUTDIR instead (the
%   folder is created if needed) and copies Orvanel.m beside it, so that
%   "help Orvanel" works there too. Add OUTDIR to the path to use it.
%
%   SOURCES = BUILD_ORVANEL(...) also returns the C++ files compiled.
%
%   Works in MATLAB (any platform with a C++17 compiler set up through
%   "mex -setup C++") and in Octave (mkoctfile). The floating-point flags
%   matter: without them a compiler may fuse a multiply and an add, and the
%   result would no longer match the library bit for bit.
%
%   See also Orvanel.

    here = fileparts(mfilename('fullpath'));
    if nargin < 1 || isempty(outdir)
        outdir = here;
    end
    if ~exist(outdir, 'dir')
        [ok, msg] = mkdir(outdir);
        if ~ok
            error('build_orvanel:outdir', 'Cannot create the folder %s: %s', outdir, msg);
        end
    end

    core = fullfile(here, '..', 'src', 'photogrammetry', 'specular');
    % The gateway, then the sources of the orvanel_core library (keep in
    % step with src/photogrammetry/specular/CMakeLists.txt; the Octave test
    % of this script compares the two lists).
    names = {'gateway.cpp', 'byte_image.cpp', 'zEngines.cpp', 'zFastRemoval.cpp', 'zFileReplacement.cpp', ...
             'zHighlightRemoval.cpp', 'zImageView.cpp', 'zLog.cpp'};
    files = cell(size(names));
    for i = 1:numel(names)
        files{i} = fullfile(core, names{i});
        if ~exist(files{i}, 'file')
            error('build_orvanel:source', 'Source file not found: %s', files{i});
        end
    end

    if exist('OCTAVE_VERSION', 'builtin')
        % Octave's mex is mkoctfile --mex, which hands -f and -std options
        % to the compiler as they are, but takes the word after such an
        % option as its value unless that word starts with a dash: so the
        % flags come first and -o closes the options.
        args = [{'-ffp-contract=off', '-fno-fast-math', '-std=c++17', ['-I' core], ...
                 '-o', fullfile(outdir, 'Orvanel.mex')}, files];
    else
        % -compatibleArrayDims: the gateway is written against the classic
        % 32-bit mwSize interface (it checks sizes in 64-bit arithmetic).
        args = {'-compatibleArrayDims', '-outdir', outdir, '-output', 'Orvanel', ['-I' core]};
        if ispc && uses_msvc()
            args{end+1} = 'COMPFLAGS=$COMPFLAGS /fp:precise /std:c++17';
        else
            args{end+1} = 'CXXFLAGS=$CXXFLAGS -ffp-contract=off -fno-fast-math -std=c++17';
        end
        args = [args, files];
    end
    mex(args{:});

    help_file = fullfile(here, 'Orvanel.m');
    if ~strcmp(canonical(outdir), canonical(here))
        [ok, msg] = copyfile(help_file, fullfile(outdir, 'Orvanel.m'));
        if ~ok
            error('build_orvanel:help', 'Cannot copy Orvanel.m to %s: %s', outdir, msg);
        end
    end

    if nargout > 0
        sources = files;
    end
end

function yes = uses_msvc()
    % MinGW on Windows takes CXXFLAGS like GCC elsewhere; only Microsoft's
    % compiler needs COMPFLAGS.
    yes = true;
    try
        cc = mex.getCompilerConfigurations('C++', 'Selected');
        if ~isempty(cc)
            yes = ~isempty(strfind(lower(cc(1).Manufacturer), 'microsoft'));
        end
    catch
    end
end

function p = canonical(p)
    % The folder's absolute name, so that "." and the script's own folder
    % compare equal.
    old = pwd;
    cd(p);
    p = pwd;
    cd(old);
end
