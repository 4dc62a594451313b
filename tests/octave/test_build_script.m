function test_build_script()
% build_orvanel.m, the build script for MATLAB users, run in Octave: it
% compiles the gateway with exactly the core library's sources, puts the
% module and its help in the chosen folder and nothing in the source tree,
% and the module it builds gives the library's result bit for bit.
  [folder, cleanup] = orvanel_scratch();
  matlab_dir = fullfile(orvanel_env('SOURCE_DIR'), 'matlab');
  before = sort({dir(matlab_dir).name});
  addpath(matlab_dir);
  out = fullfile(folder, 'module');
  evalc('sources = build_orvanel(out);');
  failures = {};

  names = cell(size(sources));
  for i = 1:numel(sources)
    [~, base, ext] = fileparts(sources{i});
    names{i} = [base ext];
  end
  core = strsplit(orvanel_env('CORE_SOURCES'), ':');
  failures = orvanel_expect(failures, isequal(sort(names), sort([{'gateway.cpp'}, core])), ...
                            'compiles {%s}, but the gateway and orvanel_core are {%s}', ...
                            strjoin(names, ', '), strjoin([{'gateway.cpp'}, core], ', '));
  failures = orvanel_expect(failures, isfile(fullfile(out, 'Orvanel.mex')), 'no Orvanel.mex in %s', out);
  failures = orvanel_expect(failures, isfile(fullfile(out, 'Orvanel.m')), 'no help file beside the module');
  failures = orvanel_expect(failures, isequal(sort({dir(matlab_dir).name}), before), 'left files in %s', matlab_dir);
  rmpath(matlab_dir);

  addpath(out);
  failures = orvanel_expect(failures, strcmp(which('Orvanel'), fullfile(out, 'Orvanel.mex')), ...
                            'Orvanel resolves to %s', which('Orvanel'));
  img = orvanel_highlight_image(9, 12, 2);
  [expected, ~] = orvanel_library_result(img);
  evalc('diffuse = Orvanel(img);');
  failures = orvanel_expect(failures, isequal(orvanel_bits(diffuse), orvanel_bits(expected)), ...
                            'the built module differs from the library');
  text = evalc('help Orvanel');
  failures = orvanel_expect(failures, ~isempty(strfind(text, 'Remove the specular highlights')), ...
                            'help Orvanel shows "%s"', text);
  rmpath(out);
  orvanel_report(failures);
end
