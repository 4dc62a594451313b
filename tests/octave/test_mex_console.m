function test_mex_console()
% What reaches the real console: a separate octave-cli runs Orvanel with
% its standard output captured, as a user at a terminal sees it. A valid
% call prints the five messages, in order and each ended by a carriage
% return, and the threshold trace of 51 passes, and nothing else; the
% options Trace and Messages silence each its own part; refused calls
% print nothing at all.
  [folder, cleanup] = orvanel_scratch();
  failures = {};

  [status, out, err] = run_child(folder, {'img = orvanel_highlight_image(7, 11);', 'diffuse = Orvanel(img);'});
  failures = orvanel_expect(failures, status == 0 && isempty(err), 'valid call: status %d, stderr "%s"', status, err);
  messages = {'Specularity removal is started', 'Ready to be processd', 'Specular has been removed', ...
              'Array has been formed', 'Specularity removal is finished'};
  rest = out;
  previous = 0;
  for i = 1:numel(messages)
    at = strfind(out, [messages{i} "\r"]);
    failures = orvanel_expect(failures, numel(at) == 1 && at(1) > previous, ...
                              'valid call: "%s" followed by \\r missing or out of order', messages{i});
    if ~isempty(at)
      previous = at(1);
    end
    rest = strrep(rest, [messages{i} "\r"], '');
  end
  trace = regexp(rest, '\*\.+: -?[0-9]+\.[0-9]{6}\n', 'match');
  failures = orvanel_expect(failures, numel(trace) == 51, 'valid call: %d trace lines, expected one per pass (51)', numel(trace));
  rest = regexprep(rest, '\*\.+: -?[0-9]+\.[0-9]{6}\n', '');
  failures = orvanel_expect(failures, isempty(rest), 'valid call: unexpected output "%s"', rest);
  failures = orvanel_expect(failures, exist(fullfile(folder, 'specular_free.ppm'), 'file') == 2, ...
                            'valid call: no specular_free.ppm in the current folder');
  delete(fullfile(folder, 'specular_free.ppm'));

  % Quiet calls: with Trace and Messages false and no SpecularFree file,
  % nothing at all reaches the console and no file is left behind; each
  % option silences its own part only. The all-dark warning goes to
  % standard error, not standard output, and says what scale is expected.
  quiet = {'diffuse = Orvanel(img, ''Trace'', false, ''Messages'', false, ''SpecularFree'', '''');', ...
           'diffuse = Orvanel(uint8(img), ''trace'', 0, ''MESSAGES'', false, ''SpecularFree'', '''', ''Threads'', 2);'};
  for i = 1:numel(quiet)
    [status, out, err] = run_child(folder, {'img = orvanel_highlight_image(7, 11);', quiet{i}});
    failures = orvanel_expect(failures, status == 0 && isempty(err), 'quiet call %d: status %d, stderr "%s"', i, status, err);
    failures = orvanel_expect(failures, isempty(out), 'quiet call %d: printed "%s"', i, strrep(out, "\r", '\r'));
    failures = orvanel_expect(failures, isempty(dir(fullfile(folder, '*.ppm'))), 'quiet call %d: left a PPM file', i);
  end
  [status, out, err] = run_child(folder, {'img = orvanel_highlight_image(7, 11);', ...
                                          'diffuse = Orvanel(img, ''Messages'', false, ''SpecularFree'', '''');'});
  failures = orvanel_expect(failures, status == 0 && numel(regexp(out, '\*\.+: -?[0-9]+\.[0-9]{6}\n', 'match')) == 51 ...
                            && isempty(regexprep(out, '\*\.+: -?[0-9]+\.[0-9]{6}\n', '')), ...
                            'Messages false: expected the trace alone, got "%s"', strrep(out, "\r", '\r'));
  [status, out, err] = run_child(folder, {'img = orvanel_highlight_image(7, 11);', ...
                                          'diffuse = Orvanel(img, ''Trace'', false, ''SpecularFree'', '''');'});
  failures = orvanel_expect(failures, status == 0 && strcmp(out, [strjoin(messages, "\r") "\r"]), ...
                            'Trace false: expected the five messages alone, got "%s"', strrep(out, "\r", '\r'));
  [status, out, err] = run_child(folder, {'diffuse = Orvanel(rand(6, 8, 3), ''Trace'', false, ''Messages'', false);'});
  failures = orvanel_expect(failures, status == 0 && isempty(out), 'all-dark call: printed "%s" on standard output', out);
  failures = orvanel_expect(failures, ~isempty(strfind(err, 'Orvanel:allDark')) || ~isempty(strfind(err, '0-1 scale')), ...
                            'all-dark call: no warning on standard error ("%s")', err);
  delete(fullfile(folder, 'specular_free.ppm'));

  bad = {'Orvanel()', 'Orvanel(img, img)', '[a, b] = Orvanel(img)', 'Orvanel(int32(img))', ...
         'Orvanel(img > 100)', 'Orvanel(complex(img))', 'Orvanel(sparse(img(:, :, 1)))', ...
         'Orvanel(img(:, :, 1))', 'Orvanel(cat(3, img, img(:, :, 1)))', 'Orvanel(zeros(0, 5, 3))', ...
         'Orvanel(img, ''Trace'')', 'Orvanel(img, ''Quiet'', true)', 'Orvanel(img, ''Threads'', -1)', ...
         'Orvanel(img, ''Messages'', false, ''SpecularFree'', 3)'};
  lines = {'img = orvanel_highlight_image(4, 5);'};
  for i = 1:numel(bad)
    lines{end + 1} = sprintf('try, %s; catch, end', bad{i});
  end
  lines{end + 1} = 'printf(''done\n'');';
  [status, out, err] = run_child(folder, lines);
  failures = orvanel_expect(failures, status == 0 && isempty(err), 'refusals: status %d, stderr "%s"', status, err);
  failures = orvanel_expect(failures, strcmp(out, "done\n"), 'refusals: printed "%s"', strrep(out, "\r", '\r'));
  failures = orvanel_expect(failures, ~exist(fullfile(folder, 'specular_free.ppm'), 'file'), ...
                            'refusals: specular_free.ppm was written');
  orvanel_report(failures);
end

function [status, out, err] = run_child(folder, lines)
% Runs LINES as a script in a new octave-cli in FOLDER, with the MEX and the
% test helpers on its path; returns its exit status, standard output and
% standard error.
  script = fullfile(folder, 'child_script.m');
  fid = fopen(script, 'w');
  fprintf(fid, 'addpath(''%s'');\naddpath(''%s'');\n', orvanel_env('MEX_DIR'), orvanel_env('TEST_SUPPORT'));
  fprintf(fid, '%s\n', lines{:});
  fclose(fid);
  errfile = fullfile(folder, 'child_stderr.txt');
  command = sprintf('cd "%s" && "%s" -q --norc --no-history --no-window-system "%s" 2>"%s"', ...
                    folder, orvanel_env('OCTAVE_CLI'), script, errfile);
  [status, out] = system(command);
  err = fileread(errfile);
  delete(script, errfile);
end
