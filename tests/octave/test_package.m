function test_package()
% The Octave package: pkg install accepts orvanel-<version>.tar.gz, builds
% it, and after pkg load Orvanel gives the library's result bit for bit
% and help Orvanel shows the help. Everything goes to a package prefix and
% package lists in a temporary folder, and the user's own lists are checked
% untouched. (The settings are not put back: they live only in this test's
% own octave-cli, and pointing pkg at a list would create the file.)
  [folder, cleanup] = orvanel_scratch();
  tarball = orvanel_env('PACKAGE');
  version = regexp(tarball, 'orvanel-([0-9.]+)\.tar\.gz$', 'tokens', 'once');
  if isempty(version)
    error('orvanel_test:package', 'unexpected package name %s', tarball);
  end
  version = version{1};

  lists = {pkg('local_list'), pkg('global_list')};
  saved = cellfun(@file_contents, lists, 'UniformOutput', false);
  pkg('prefix', fullfile(folder, 'packages'), fullfile(folder, 'packages-arch'));
  pkg('local_list', fullfile(folder, 'local_list'));
  pkg('global_list', fullfile(folder, 'global_list'));
  failures = {};

  evalc('pkg(''install'', ''-local'', tarball);');
  installed = pkg('list');
  found = cellfun(@(p) strcmp(p.name, 'orvanel'), installed);
  failures = orvanel_expect(failures, nnz(found) == 1, 'orvanel is not in the package list after install');
  if nnz(found) == 1
    failures = orvanel_expect(failures, strcmp(installed{found}.version, version), ...
                              'installed version %s, package file says %s', installed{found}.version, version);
  end

  pkg('load', 'orvanel');
  where = which('Orvanel');
  failures = orvanel_expect(failures, strncmp(where, fullfile(folder, 'packages-arch'), numel(fullfile(folder, 'packages-arch'))) ...
                            && ~isempty(regexp(where, 'Orvanel\.mex$', 'once')), 'Orvanel resolves to "%s"', where);
  img = orvanel_highlight_image(8, 13, 1);
  [expected, expected_ppm] = orvanel_library_result(img);
  evalc('diffuse = Orvanel(img);');
  failures = orvanel_expect(failures, isequal(orvanel_bits(diffuse), orvanel_bits(expected)), ...
                            'the installed Orvanel differs from the library');
  failures = orvanel_expect(failures, isequal(orvanel_read_bytes('specular_free.ppm'), expected_ppm), ...
                            'the installed Orvanel wrote another specular_free.ppm');
  text = evalc('help Orvanel');
  failures = orvanel_expect(failures, ~isempty(strfind(text, 'Remove the specular highlights')) ...
                            && ~isempty(strfind(text, 'Orvanel:tooLarge')), 'help Orvanel shows "%s"', text);
  % The help names every identifier the gateway raises or warns with, and
  % every option it takes.
  gateway = fileread(fullfile(orvanel_env('SOURCE_DIR'), 'src', 'photogrammetry', 'specular', 'gateway.cpp'));
  named = unique(regexp(gateway, 'Orvanel:[A-Za-z]+', 'match'));
  list = regexp(gateway, 'known : \{([^}]*)\}', 'tokens', 'once');
  failures = orvanel_expect(failures, ~isempty(list), 'no option list found in gateway.cpp');
  if ~isempty(list)
    names = regexp(list{1}, '"(\w+)"', 'tokens');
    named = [named, cellfun(@(t) ['''' t{1} ''''], names, 'UniformOutput', false)];
  end
  for i = 1:numel(named)
    failures = orvanel_expect(failures, ~isempty(strfind(text, named{i})), 'help Orvanel does not mention %s', named{i});
  end

  pkg('unload', 'orvanel');
  evalc('pkg(''uninstall'', ''orvanel'');');
  left = [glob(fullfile(folder, 'packages', 'orvanel*')); glob(fullfile(folder, 'packages-arch', 'orvanel*'))];
  failures = orvanel_expect(failures, isempty(left), 'pkg uninstall left %s', strjoin(left', ', '));

  failures = orvanel_expect(failures, isequal(cellfun(@file_contents, lists, 'UniformOutput', false), saved), ...
                            'the user''s package lists changed');
  orvanel_report(failures);
end

function text = file_contents(file)
  if exist(file, 'file')
    text = fileread(file);
  else
    text = [];
  end
end
